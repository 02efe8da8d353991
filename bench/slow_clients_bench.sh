#!/usr/bin/env bash
# The owner's wait beside crowds of slow clients, on the product: one
# tarnwick-httpd logged into the compiled test relay of tools/test_relay and
# listening in direct mode too. Each crowd (bench/lib/slow_crowd.py) holds
# every connection slot: 16 connections of one client never reading the
# responses they asked for (and 8 of each of two clients, with small receive
# buffers and with the system's), 16 reading them at 1,000 bytes a second, and 8
# from each of two clients trickling WebDAV PUT bodies with credentials (a
# Content-Length, or chunked) a byte every 2 s. The owner, another client,
# comes 1, 3 and 5 s after the crowd began (and 12 s for the readers) and
# asks for a page: printed is the time from its arrival to the answer, in
# direct mode (127.0.0.0/8) and through the relay (addresses of the relay's
# network namespace, each crowd client and the owner of /64s of their own).
# The product's promise is 8 s. Needs root, /dev/net/tun, ip, wrk and
# python3; says why and stops without them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/relay.sh"
relay_bench_build tarnwick-httpd

relay_bench_prepare tarnwick-slow-bench
mkdir -p "$work/www/dav" "$work/uploads"
truncate -s 64M "$work/www/large.bin"
echo "alice:wonderland" >"$work/users"
cat >"$work/httpd.conf" <<CONF
server.document-root = "$work/www"
server.port = $port
server.upload-dirs = ( "$work/uploads" )
server.errorlog = "$work/error.log"
mimetype.assign = ( ".txt" => "text/plain", ".bin" => "application/octet-stream" )
auth.backend = "plain"
auth.backend.plain.userfile = "$work/users"
\$HTTP["url"] =~ "^/dav/" {
  webdav.activate = "enable"
  webdav.sqlite-db-name = "$work/webdav.db"
  auth.require = ( "/dav/" => ( "method" => "basic", "realm" => "Tarnwick", "require" => "valid-user" ) )
}
CONF

relay_bench_start_peer
relay_bench_start_httpd --direct
in_ns=(ip netns exec "$netns")
# The crowd's clients and the owner on the relay's side, each of a /64 of
# its own.
dev=$(ip -n "$netns" -o -6 addr show | awk '/2001:db8:1:2::2\// {print $2; exit}')
[ -n "$dev" ] || { echo "no tunnel device in $netns"; exit 1; }
for a in 2001:db8:1:2::301 2001:db8:1:4::301 2001:db8:1:3::5; do
  ip -n "$netns" addr add "$a/64" dev "$dev" nodad
done
for _ in $(seq 1 100); do
  "${in_ns[@]}" curl -g -sf -o /dev/null --max-time 5 "http://[$address]:$port/hello" &&
    curl -sf -o /dev/null --max-time 5 "http://127.0.0.1:$port/hello" && break
  sleep 0.1
done

crowd="$root/bench/lib/slow_crowd.py"
# measure PATH KIND ARRIVE CROWD...: one crowd, through the relay or direct.
measure() {
  local path=$1 kind=$2 arrive=$3
  shift 3
  if [ "$path" = relay ]; then
    "${in_ns[@]}" python3 "$crowd" "$address" "$port" "$kind" "$arrive" 2001:db8:1:3::5 "$@"
  else
    python3 "$crowd" 127.0.0.1 "$port" "$kind" "$arrive" 127.0.0.1 "$@"
  fi
  # The crowd's connections end with it; the next crowd finds every slot free.
  sleep 3
}
for path in direct relay; do
  if [ "$path" = relay ]; then one=2001:db8:1:2::301 two=2001:db8:1:4::301; else one=127.0.0.2 two=127.0.0.3; fi
  for arrive in 1 3 5; do
    printf '%-6s never-reading, 16 of one client, owner at %2s s: ' "$path" "$arrive"
    measure "$path" never "$arrive" "$one:16"
  done
  # Within their shares: only what the clients acknowledge tells them slow.
  for arrive in 1 3 5; do
    printf '%-6s never-reading, 8 of each of two clients, owner at %2s s: ' "$path" "$arrive"
    measure "$path" never "$arrive" "$one:8" "$two:8"
  done
  # The same with the system's receive buffers: the window's worth their
  # kernels take at once is not a rate kept.
  for arrive in 1 3 5; do
    printf '%-6s never-reading, system buffers, 8 of each of two clients, owner at %2s s: ' "$path" "$arrive"
    measure "$path" unread "$arrive" "$one:8" "$two:8"
  done
  for arrive in 1 3 5 12; do
    printf '%-6s reading 1,000 B/s, 16 of one client, owner at %2s s: ' "$path" "$arrive"
    measure "$path" read "$arrive" "$one:16"
  done
  for kind in put chunked; do
    for arrive in 1 3 5; do
      printf '%-6s trickled %-7s PUTs, 8 of each of two clients, owner at %2s s: ' "$path" "$kind" "$arrive"
      measure "$path" "$kind" "$arrive" "$one:8" "$two:8"
    done
  done
done
