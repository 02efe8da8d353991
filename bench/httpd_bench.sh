#!/usr/bin/env bash
# The web server against nginx on loopback: the same 1 KiB file, wrk at 1, 16
# and 64 connections with keep-alive and with "Connection: close". Prints
# requests per second, p50 and p99 latency of both and our/nginx ratios, and
# our server's RSS and thread count at idle and under 16 connections.
#   TARN_BENCH_SECONDS  duration of each wrk run (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${TARN_BENCH_SECONDS:-5}
build=${TARN_BUILD_DIR:-$root/build}/bench

"$root/scripts/deps" >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF >/dev/null
cmake --build "$build" --target tarnwick-httpd-loopback -j 4 >/dev/null

work=$(mktemp -d /tmp/tarnwick-bench-XXXXXX)
# nginx's worker runs as an unprivileged user and must read the files.
chmod 755 "$work"
ours_pid=""
nginx_pid=""
cleanup() {
  for p in $ours_pid $nginx_pid; do
    if kill -0 "$p" 2>/dev/null; then kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours_port=$(free_port)
nginx_port=$(free_port)

mkdir -p "$work/www" "$work/uploads" "$work/nginx/logs" "$work/nginx/tmp"
head -c 1024 /dev/zero | tr '\0' 'x' >"$work/www/1k.txt"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=bench CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" >/dev/null 2>&1
echo bench >"$work/password"

# Both keep a connection for up to 1000 requests (nginx's default).
cat >"$work/httpd.conf" <<CONF
server.document-root = "$work/www"
server.port = $ours_port
server.upload-dirs = ( "$work/uploads" )
server.max-keep-alive-requests = 1000
mimetype.assign = ( ".txt" => "text/plain" )
CONF
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  types { text/plain txt; }
  keepalive_requests 1000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF

"$build/tools/tarnwick-httpd-loopback" --config "$work/httpd.conf" --account bench --password-file "$work/password" \
  --broker "https://broker.invalid/qn" --ca-file "$work/ca.pem" --upload-dir "$work/uploads" --direct --quiet \
  2>"$work/ours.log" &
ours_pid=$!
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr.log" &
nginx_pid=$!

for _ in $(seq 1 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$ours_port/1k.txt" && curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/1k.txt" && break
  sleep 0.1
done
ours_body=$(curl -s "http://127.0.0.1:$ours_port/1k.txt"); nginx_body=$(curl -s "http://127.0.0.1:$nginx_port/1k.txt")
[ "$ours_body" = "$nginx_body" ] && [ ${#ours_body} -eq 1024 ] || {
  echo "the two servers do not answer the same 1 KiB"; cat "$work/ours.log" "$work/nginx/stderr.log"; exit 1; }

proc_stat() { # pid -> "rss_kib threads"
  awk '/^VmRSS:/ {r=$2} /^Threads:/ {t=$2} END {print r, t}' "/proc/$1/status"
}

# wrk output -> "req_per_s p50_ms p99_ms"
wrk_run() { # port connections close?
  local threads=$(( $2 < 4 ? $2 : 4 ))
  local hdr=()
  [ "$3" = close ] && hdr=(-H "Connection: close")
  wrk -t "$threads" -c "$2" -d "${seconds}s" --latency "${hdr[@]}" "http://127.0.0.1:$1/1k.txt" 2>&1 |
    awk 'function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
         /Requests\/sec/ {rps=$2} $1=="50%" {p50=ms($2)} $1=="99%" {p99=ms($2)}
         /Non-2xx|Socket errors/ {err=err" "$0}
         END {printf "%s %.3f %.3f%s\n", rps, p50, p99, (err==""?"":" |"err)}'
}

idle=$(proc_stat "$ours_pid")
sampler=""

printf "%-6s %-10s | %12s %9s %9s | %12s %9s %9s | %7s %7s\n" conns mode "ours req/s" "p50 ms" "p99 ms" \
  "nginx req/s" "p50 ms" "p99 ms" "req/s x" "p99 x"
for mode in keep-alive close; do
  for c in 1 16 64; do
    if [ "$c" = 16 ] && [ "$mode" = keep-alive ]; then
      ( sleep $(( seconds / 2 + 1 )); proc_stat "$ours_pid" >"$work/loaded" ) &
      sampler=$!
    fi
    read -r o_rps o_p50 o_p99 o_err < <(wrk_run "$ours_port" "$c" "$mode")
    read -r n_rps n_p50 n_p99 n_err < <(wrk_run "$nginx_port" "$c" "$mode")
    ratio=$(awk -v a="$o_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", (b>0 ? a/b : 0)}')
    pratio=$(awk -v a="$o_p99" -v b="$n_p99" 'BEGIN {printf "%.2f", (b>0 ? a/b : 0)}')
    printf "%-6s %-10s | %12s %9s %9s | %12s %9s %9s | %7s %7s\n" "$c" "$mode" "$o_rps" "$o_p50" "$o_p99" \
      "$n_rps" "$n_p50" "$n_p99" "$ratio" "$pratio"
    [ -n "${o_err:-}" ] && echo "       ours: ${o_err#| }"
    [ -n "${n_err:-}" ] && echo "       nginx: ${n_err#| }"
  done
done
wait "$sampler"
read -r idle_rss idle_threads <<<"$idle"
read -r load_rss load_threads <"$work/loaded"
echo
echo "ours at idle:              RSS ${idle_rss} KiB, ${idle_threads} threads"
echo "ours under 16 connections: RSS ${load_rss} KiB, ${load_threads} threads"
