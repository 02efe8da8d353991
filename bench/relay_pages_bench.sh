#!/usr/bin/env bash
# Pages through the relay, the product's real path: tarnwick-httpd logged
# into the compiled test broker and relay of tools/test_relay, wrk run inside the
# relay's network namespace against the tunnel address. Prints requests per
# second, p50 and p99 for a 1 KiB page at 1 and 16 connections, and the
# server's RSS at idle (logged in) and after 1 MiB files at 16 connections.
# Needs root, /dev/net/tun, ip and wrk; says why and stops without them.
#   TARN_BENCH_SECONDS  duration of each wrk run (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/relay.sh"
relay_bench_build tarnwick-httpd

relay_bench_prepare tarnwick-relay-bench
mkdir -p "$work/www" "$work/uploads"
head -c 1024 /dev/zero | tr '\0' 'x' >"$work/www/1k.txt"
head -c 1048576 /dev/urandom >"$work/www/1m.bin"
cat >"$work/httpd.conf" <<CONF
server.document-root = "$work/www"
server.port = $port
server.upload-dirs = ( "$work/uploads" )
server.errorlog = "$work/error.log"
server.max-keep-alive-requests = 1000
mimetype.assign = ( ".txt" => "text/plain", ".bin" => "application/octet-stream" )
CONF

relay_bench_start_peer
relay_bench_start_httpd
url="http://[$address]:$port"
in_ns=(ip netns exec "$netns")
for _ in $(seq 1 100); do
  "${in_ns[@]}" curl -g -sf -o /dev/null --max-time 5 "$url/1k.txt" && break
  sleep 0.1
done
got=$("${in_ns[@]}" curl -g -s --max-time 5 "$url/1k.txt" | wc -c)
[ "$got" = 1024 ] || { echo "the 1 KiB page did not come through the relay ($got bytes)"; cat "$work/httpd.log"; exit 1; }

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
# wrk output -> "req_per_s p50_ms p99_ms"
wrk_run() { # connections path
  local threads=$(( $1 < 4 ? $1 : 4 ))
  "${in_ns[@]}" wrk -t "$threads" -c "$1" -d "${seconds}s" --latency "$url$2" 2>&1 |
    awk 'function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
         /Requests\/sec/ {rps=$2} $1=="50%" {p50=ms($2)} $1=="99%" {p99=ms($2)}
         /Non-2xx|Socket errors/ {err=err" "$0}
         END {printf "%s %.3f %.3f%s\n", rps, p50, p99, (err==""?"":" |"err)}'
}

sleep 1
idle=$(rss)
printf "%-6s %-8s | %12s %9s %9s\n" conns page "req/s" "p50 ms" "p99 ms"
for c in 1 16; do
  read -r rps p50 p99 err < <(wrk_run "$c" /1k.txt)
  printf "%-6s %-8s | %12s %9s %9s %s\n" "$c" 1KiB "$rps" "$p50" "$p99" "${err:-}"
done
read -r rps p50 p99 err < <(wrk_run 16 /1m.bin)
printf "%-6s %-8s | %12s %9s %9s %s\n" 16 1MiB "$rps" "$p50" "$p99" "${err:-}"
sleep 1
echo
echo "tarnwick-httpd logged into the relay: RSS idle $(( idle / 1024 )) MiB ($idle KiB), after 1 MiB files at 16 connections $(( $(rss) / 1024 )) MiB ($(rss) KiB)"
