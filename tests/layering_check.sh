#!/usr/bin/env bash
# The stack's sources must never see the host's network or errno headers: the
# stack has its own sockaddr, mbuf and socket records and BSD error numbers, and
# mixing the two compiles silently into wrong numbers and layouts. Only the
# threading layer (unix/lib) and the tools talk to the host.
set -u
root=${1:?repository root}
cd "$root" || exit 2
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(errno\.h|cerrno|sys/errno\.h|sys/socket\.h|netinet/[^>]*|netinet6/[^>]*|arpa/[^>]*|net/[^>]*|netdb\.h|linux/[^>]*|ifaddrs\.h|pthread\.h)>'
hits=$(grep -rnE "$pattern" ovtcpip --include='*.cpp' --include='*.h' | grep -v '^ovtcpip/sys/errno.h:' || true)
if [ -n "$hits" ]; then
  echo "host network, errno or thread headers in the stack:"
  echo "$hits"
  exit 1
fi
echo "stack sources are free of host network, errno and thread headers"
