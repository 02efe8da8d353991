#!/usr/bin/env bash
# The app's Bonjour service seen by a real Avahi daemon: inside a private
# network namespace (a veth pair) and mount namespace, a private system bus
# and avahi-daemon; bonjour_publish announces the service and avahi-browse
# must list it with its port. Without root or the daemons the test is skipped
# (exit 77) and says why; without any daemon the publish is a logged no-op.
#   bonjour_avahi_test.sh PUBLISH_PROGRAM
set -euo pipefail
publish=$1

# Without a daemon: the no-op, said once, exit 0.
out=$(DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus "$publish" "Tarnwick@iPhone-node01" _http._tcp 8082 \
  </dev/null 2>&1)
case "$out" in
  *"no Avahi daemon answers"*"no daemon"*) ;;
  *) echo "FAIL: without a daemon: $out"; exit 1 ;;
esac

missing=""
[ "$(id -u)" -eq 0 ] || missing="root"
for tool in ip unshare dbus-daemon avahi-daemon avahi-browse; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "skipped: needs$missing for a private Avahi daemon"
  exit 77
fi

dir=$(mktemp -d /tmp/tarn-bonjour-XXXXXX)
ns="tarnbonj$$"
cleanup() {
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat >"$dir/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=tbj0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF

ip netns add "$ns"
ip -n "$ns" link add tbj0 type veth peer name tbj1
ip -n "$ns" addr add 10.203.0.1/24 dev tbj0
ip -n "$ns" link set lo up
ip -n "$ns" link set tbj0 up
ip -n "$ns" link set tbj1 up

# Everything below runs in the namespaces and ends with the shell.
ip netns exec "$ns" unshare -m bash -s "$dir" "$publish" <<'INNER'
set -euo pipefail
dir=$1 publish=$2
mkdir -p /run/avahi-daemon
mount -t tmpfs none /run/avahi-daemon
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/bus
dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid >"$dir/dbus.pid"
trap 'kill $(cat "$dir/dbus.pid") 2>/dev/null; kill $avahi $pub 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -S "$dir/bus" ] && break; sleep 0.1; done
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$dir/avahi.conf" >"$dir/avahi.log" 2>&1 &
avahi=$!
for _ in $(seq 100); do grep -q "Server startup complete" "$dir/avahi.log" && break; sleep 0.1; done
mkfifo "$dir/hold"
"$publish" "Tarnwick@iPhone-node01" _http._tcp 8082 <"$dir/hold" >"$dir/publish.out" 2>&1 &
pub=$!
exec 3>"$dir/hold"
for _ in $(seq 100); do grep -q . "$dir/publish.out" && break; sleep 0.1; done
if ! grep -q "^published Tarnwick@iPhone-node01$" "$dir/publish.out"; then
  echo "FAIL: publish said: $(cat "$dir/publish.out")"; cat "$dir/avahi.log"; exit 1
fi
seen=$(avahi-browse -rtp _http._tcp)
if ! grep -q '^=;tbj0;IPv4;Tarnwick\\064iPhone-node01;Web Site;local;.*;10.203.0.1;8082;' <<<"$seen"; then
  echo "FAIL: avahi-browse did not list the service:"; echo "$seen"; exit 1
fi
exec 3>&-
wait $pub
echo "avahi-browse lists Tarnwick@iPhone-node01 on port 8082"
INNER
