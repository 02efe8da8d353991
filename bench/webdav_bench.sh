#!/usr/bin/env bash
# The WebDAV module against nginx (one worker, its own WebDAV methods) on
# loopback: PROPFIND Depth 1 of a folder of 1,000 files (ours only: nginx has
# no PROPFIND of its own), then PUT and GET of a 64 MiB file, PUT both with a
# Content-Length and chunked from a pipe (each read straight into place). Prints requests
# per second and p99 latency of the PROPFIND, the best of three times and the
# throughput of each transfer, and the our/nginx ratios.
#   TARN_BENCH_SECONDS  duration of the PROPFIND run (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/web.sh"

web_bench_build
web_bench_prepare tarnwick-webdav-bench
mkdir -p "$work/www/many" "$work/www/up"
for i in $(seq -w 1 1000); do printf 'file %s\n' "$i" >"$work/www/many/f$i.txt"; done
head -c $((64 * 1048576)) /dev/urandom >"$work/big.bin"
cp "$work/big.bin" "$work/www/big.bin"
# nginx's worker writes the uploads as its own unprivileged user.
chmod 777 "$work/www/up"
web_bench_configs '".txt" => "text/plain", ".bin" => "application/octet-stream"' \
  'text/plain txt; application/octet-stream bin;' \
  "sendfile on; dav_methods PUT; client_max_body_size 0; client_body_buffer_size 1m;"
cat >>"$work/httpd.conf" <<CONF
webdav.activate = "enable"
webdav.sqlite-db-name = "$work/webdav.db"
CONF
web_bench_start

# PROPFIND Depth 1 through wrk.
cat >"$work/propfind.lua" <<'LUA'
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
wrk.headers["Content-Type"] = "text/xml"
wrk.body = '<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
LUA
code=$(curl -s -o "$work/propfind.xml" -w '%{http_code}' -X PROPFIND -H "Depth: 1" "http://127.0.0.1:$ours_port/many/")
entries=$(grep -o '<D:response>' "$work/propfind.xml" | wc -l || true)
[ "$code" = 207 ] && [ "$entries" -ge 1001 ] || { echo "PROPFIND answers $code with $entries entries"; exit 1; }
read -r p_rps p_p99 < <(wrk -t 4 -c 16 -d "${seconds}s" --latency -s "$work/propfind.lua" \
  "http://127.0.0.1:$ours_port/many/" 2>&1 |
  awk 'function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
       /Requests\/sec/ {rps=$2} $1=="99%" {p99=ms($2)} END {printf "%s %.3f\n", rps, p99}')
printf "PROPFIND Depth 1, 1,000 files, 16 connections: ours %s req/s, p99 %s ms (%d KiB per answer)\n" \
  "$p_rps" "$p_p99" "$(( $(stat -c %s "$work/propfind.xml") / 1024 ))"

mb=64
printf "%-30s | %9s %9s | %9s %9s | %7s\n" "64 MiB, one connection, median" "ours s" "MiB/s" "nginx s" "MiB/s" "speed x"
row() { # label ours_seconds nginx_seconds
  printf "%-30s | %9.3f %9.1f | %9.3f %9.1f | %7.2f\n" "$1" "$2" "$(awk -v t="$2" -v m=$mb 'BEGIN {print m/t}')" \
    "$3" "$(awk -v t="$3" -v m=$mb 'BEGIN {print m/t}')" "$(awk -v a="$2" -v b="$3" 'BEGIN {print b/a}')"
}
check_upload() { # port
  cmp -s "$work/big.bin" "$work/www/up/big.bin" || { echo "the upload to port $1 differs from what was sent"; exit 1; }
  rm -f "$work/www/up/big.bin"
}
one_time() { # expect_codes stdin_file curl-args...: seconds of one transfer
  local expect=$1 input=$2 t code
  shift 2
  read -r code t < <(curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H 'Expect:' "$@" <"$input")
  case " $expect " in *" $code "*) ;; *) echo "curl $* answers $code" >&2; exit 1 ;; esac
  echo "$t"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Ours and nginx in turn, `rounds` times: one transfer of 64 MiB is over in
# tens of milliseconds, so a single one says little. Each upload goes to a
# name that does not exist yet, is checked and removed.
rounds=${TARN_BENCH_ROUNDS:-7}
pair() { # label expect_codes stdin_file path curl-args... (the URL is added last)
  local label=$1 expect=$2 input=$3 path=$4 ours="" theirs="" port t
  shift 4
  for _ in $(seq "$rounds"); do
    for port in "$ours_port" "$nginx_port"; do
      t=$(one_time "$expect" "$input" "$@" "http://127.0.0.1:$port$path")
      if [ "$path" = /up/big.bin ]; then check_upload "$port"; fi
      if [ "$port" = "$ours_port" ]; then ours+="$t"$'\n'; else theirs+="$t"$'\n'; fi
    done
  done
  row "$label" "$(printf %s "$ours" | median)" "$(printf %s "$theirs" | median)"
}
pair "PUT with Content-Length" "200 201 204" /dev/null /up/big.bin -T "$work/big.bin"
pair "PUT chunked (streamed)" "200 201 204" "$work/big.bin" /up/big.bin -T -
pair "GET" 200 /dev/null /big.bin
