#!/usr/bin/env bash
# The static-file module against nginx (one worker) on loopback, 16
# connections with keep-alive: a 1 KiB file, a 1 MiB file, and a request for
# four ranges of the 1 MiB file. Prints requests per second, throughput and
# p99 latency of both and the our/nginx ratios.
#   TARN_BENCH_SECONDS  duration of each wrk run (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${TARN_BENCH_SECONDS:-5}
build=${TARN_BUILD_DIR:-$root/build}/bench

"$root/scripts/deps" >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF >/dev/null
cmake --build "$build" --target tarnwick-httpd-loopback -j 4 >/dev/null

work=$(mktemp -d /tmp/tarnwick-static-bench-XXXXXX)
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
head -c 1048576 /dev/urandom >"$work/www/1m.bin"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=bench CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" >/dev/null 2>&1
echo bench >"$work/password"

cat >"$work/httpd.conf" <<CONF
server.document-root = "$work/www"
server.port = $ours_port
server.upload-dirs = ( "$work/uploads" )
server.max-keep-alive-requests = 1000
mimetype.assign = ( ".txt" => "text/plain", ".bin" => "application/octet-stream" )
CONF
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  types { text/plain txt; application/octet-stream bin; }
  keepalive_requests 1000;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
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

ranges="bytes=0-1023,4096-8191,65536-131071,524288-1048575"
for port in "$ours_port" "$nginx_port"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Range: $ranges" "http://127.0.0.1:$port/1m.bin")
  [ "$code" = 206 ] || { echo "port $port answers $code to the four ranges"; exit 1; }
done

# wrk output -> "req_per_s transfer_MB_per_s p99_ms"
wrk_run() { # port path [header]
  local hdr=()
  [ -n "${3:-}" ] && hdr=(-H "$3")
  wrk -t 4 -c 16 -d "${seconds}s" --latency "${hdr[@]}" "http://127.0.0.1:$1$2" 2>&1 |
    awk 'function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
         function mb(v) { if (v ~ /GB$/) return v*1024; if (v ~ /MB$/) return v+0; if (v ~ /KB$/) return v/1024; return v/1048576 }
         /Requests\/sec/ {rps=$2} /Transfer\/sec/ {tp=mb($2)} $1=="99%" {p99=ms($2)}
         END {printf "%s %.1f %.3f\n", rps, tp, p99}'
}

printf "%-22s | %12s %9s %9s | %12s %9s %9s | %7s %7s\n" "16 connections" "ours req/s" "MB/s" "p99 ms" \
  "nginx req/s" "MB/s" "p99 ms" "req/s x" "p99 x"
run() { # label path [header]
  read -r o_rps o_tp o_p99 < <(wrk_run "$ours_port" "$2" "${3:-}")
  read -r n_rps n_tp n_p99 < <(wrk_run "$nginx_port" "$2" "${3:-}")
  printf "%-22s | %12s %9s %9s | %12s %9s %9s | %7s %7s\n" "$1" "$o_rps" "$o_tp" "$o_p99" "$n_rps" "$n_tp" "$n_p99" \
    "$(awk -v a="$o_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", (b>0 ? a/b : 0)}')" \
    "$(awk -v a="$o_p99" -v b="$n_p99" 'BEGIN {printf "%.2f", (b>0 ? a/b : 0)}')"
}
run "1 KiB file" /1k.txt
run "1 MiB file" /1m.bin
run "4 ranges of 1 MiB" /1m.bin "Range: $ranges"
