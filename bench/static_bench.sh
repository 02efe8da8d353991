#!/usr/bin/env bash
# The static-file module against nginx (one worker) on loopback, 16
# connections with keep-alive: a 1 KiB file, a 1 MiB file, and a request for
# four ranges of the 1 MiB file. Prints requests per second, throughput and
# p99 latency of both and the our/nginx ratios.
#   TARN_BENCH_SECONDS  duration of each wrk run (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/web.sh"

web_bench_build
web_bench_prepare tarnwick-static-bench
head -c 1048576 /dev/urandom >"$work/www/1m.bin"
web_bench_configs '".txt" => "text/plain", ".bin" => "application/octet-stream"' 'text/plain txt; application/octet-stream bin;' "sendfile on;"
web_bench_start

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
