#!/usr/bin/env bash
# The web server against nginx on loopback: the same 1 KiB file, wrk at 1, 16
# and 64 connections with keep-alive and with "Connection: close". Prints
# requests per second, p50 and p99 latency of both and our/nginx ratios, the
# CPU time each server spent per request (user + system, all its threads and
# for nginx its worker), and our server's RSS and thread count at idle and
# under 16 connections.
#   TARN_BENCH_SECONDS  duration of each wrk run (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/web.sh"

web_bench_build
web_bench_prepare tarnwick-bench
web_bench_configs '".txt" => "text/plain"' 'text/plain txt;'
web_bench_start
ours_body=$(curl -s "http://127.0.0.1:$ours_port/1k.txt"); nginx_body=$(curl -s "http://127.0.0.1:$nginx_port/1k.txt")
[ "$ours_body" = "$nginx_body" ] && [ ${#ours_body} -eq 1024 ] || {
  echo "the two servers do not answer the same 1 KiB"; cat "$work/ours.log" "$work/nginx/stderr.log"; exit 1; }

proc_stat() { # pid -> "rss_kib threads"
  awk '/^VmRSS:/ {r=$2} /^Threads:/ {t=$2} END {print r, t}' "/proc/$1/status"
}

# CPU clock ticks used so far by the processes given and their children
cpu_ticks() {
  local total=0 p
  for p in "$@" $(pgrep -P "$1" 2>/dev/null || true); do
    [ -r "/proc/$p/stat" ] || continue
    total=$(( total + $(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$p/stat") ))
  done
  echo "$total"
}
ticks_per_s=$(getconf CLK_TCK)

# wrk output -> "req_per_s p50_ms p99_ms requests"
wrk_run() { # port connections close?
  local threads=$(( $2 < 4 ? $2 : 4 ))
  local hdr=()
  [ "$3" = close ] && hdr=(-H "Connection: close")
  wrk -t "$threads" -c "$2" -d "${seconds}s" --latency "${hdr[@]}" "http://127.0.0.1:$1/1k.txt" 2>&1 |
    awk 'function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
         /Requests\/sec/ {rps=$2} $1=="50%" {p50=ms($2)} $1=="99%" {p99=ms($2)}
         / requests in / {n=$1}
         /Non-2xx|Socket errors/ {err=err" "$0}
         END {printf "%s %.3f %.3f %d%s\n", rps, p50, p99, n, (err==""?"":" |"err)}'
}

# microseconds of CPU per request: ticks requests
cpu_per_req() {
  awk -v t="$1" -v n="$2" -v hz="$ticks_per_s" 'BEGIN {printf "%.0f", (n>0 ? t*1e6/hz/n : 0)}'
}

idle=$(proc_stat "$ours_pid")
sampler=""

printf "%-6s %-10s | %12s %9s %9s %7s | %12s %9s %9s %7s | %7s %7s\n" conns mode "ours req/s" "p50 ms" "p99 ms" \
  "cpu us" "nginx req/s" "p50 ms" "p99 ms" "cpu us" "req/s x" "p99 x"
for mode in keep-alive close; do
  for c in 1 16 64; do
    if [ "$c" = 16 ] && [ "$mode" = keep-alive ]; then
      ( sleep $(( seconds / 2 + 1 )); proc_stat "$ours_pid" >"$work/loaded" ) &
      sampler=$!
    fi
    t0=$(cpu_ticks "$ours_pid")
    read -r o_rps o_p50 o_p99 o_n o_err < <(wrk_run "$ours_port" "$c" "$mode")
    o_cpu=$(cpu_per_req $(( $(cpu_ticks "$ours_pid") - t0 )) "$o_n")
    t0=$(cpu_ticks "$nginx_pid")
    read -r n_rps n_p50 n_p99 n_n n_err < <(wrk_run "$nginx_port" "$c" "$mode")
    n_cpu=$(cpu_per_req $(( $(cpu_ticks "$nginx_pid") - t0 )) "$n_n")
    ratio=$(awk -v a="$o_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", (b>0 ? a/b : 0)}')
    pratio=$(awk -v a="$o_p99" -v b="$n_p99" 'BEGIN {printf "%.2f", (b>0 ? a/b : 0)}')
    printf "%-6s %-10s | %12s %9s %9s %7s | %12s %9s %9s %7s | %7s %7s\n" "$c" "$mode" "$o_rps" "$o_p50" "$o_p99" \
      "$o_cpu" "$n_rps" "$n_p50" "$n_p99" "$n_cpu" "$ratio" "$pratio"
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
