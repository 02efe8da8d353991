#!/usr/bin/env bash
# The app as a person starts it, through the relay: tarnwick with a stored
# account (looked up at the account service double) and the server started
# with the app, logged into the compiled test broker and relay of tools/test_relay.
# Prints the time from launch to the first page fetched through the relay
# (the app's fixed 1.5 s start delay included, and shown apart), the RSS once
# idle and connected, and the RSS and requests per second while wrk holds 16
# connections through the relay. Needs root, /dev/net/tun, ip and wrk; says
# why and stops without them.
#   TARN_BENCH_SECONDS  duration of the wrk run (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/relay.sh"
relay_bench_build tarnwick

work=$(mktemp -d /tmp/tarnwick-app-bench-XXXXXX)
pid="" peer_pid="" acct_pid="" netns=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  exec 3>&- 4>&- 2>/dev/null || true # the peers end when their input closes
  for p in $peer_pid $acct_pid; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [ -n "$netns" ] && ip netns list 2>/dev/null | grep -qw "$netns"; then ip netns del "$netns" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
umask 077
mkdir -p "$work/account" "$work/home/Library/Preferences"
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

relay_bench_start_peer
mkfifo "$work/account.in"
broker="https://localhost:$(relay_bench_json_field "$ready" broker_port)/broker"
cat "$(relay_bench_json_field "$ready" ca)" >"$work/ca-bundle.pem"

mail=bench@example.com password=bench-password node=bench-node port=18380
acct_script=$(/usr/bin/python3 -c '
import json, sys
mail, password, node, brk = sys.argv[1:]
print(json.dumps({"accounts": {mail: {"password": password, "egid": "alice", "relay_password": "pw-secret",
                                      "lmhost": node, "brk": brk, "proxy": "", "location": "JP", "redirect": "N"}}}))
' "$mail" "$password" "$node" "$broker")
/usr/bin/python3 "$root/tools/account_service/account_service.py" "$work/account" "$acct_script" \
  <"$work/account.in" >"$work/account.log" 2>&1 &
acct_pid=$!
exec 4>"$work/account.in"
ready=$(relay_bench_wait_ready "$work/account.log" "$acct_pid")
cat "$(relay_bench_json_field "$ready" ca)" >>"$work/ca-bundle.pem"
cat >"$work/endpoints.json" <<JSON
{"production": {"account": "https://localhost:$(relay_bench_json_field "$ready" port)", "broker": "$broker"},
 "caFile": "$work/ca-bundle.pem"}
JSON
cat >"$work/home/Library/Preferences/defaults.json" <<JSON
{"email_preference": "$mail", "qnpassword_preference": "$password", "startserverwithstartup": true}
JSON

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
start=$(now_ms)
"$build/Classes/tarnwick" --home "$work/home" --endpoints "$work/endpoints.json" --network wifi --port-base "$port" \
  >"$work/app.out" 2>"$work/app.log" &
pid=$!
address=""
for _ in $(seq 1 1200); do
  address=$(sed -n 's/^Connected: relay address //p' "$work/app.out" | tail -n 1)
  [ -n "$address" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "tarnwick ended early:"; cat "$work/app.log"; exit 1; }
  sleep 0.01
done
[ -n "$address" ] || { echo "tarnwick did not connect"; cat "$work/app.log"; exit 1; }
url="http://[$address]:$port/$node/$node/"
code=""
for _ in $(seq 1 2000); do
  code=$(ip netns exec "$netns" curl -g -s -o /dev/null -w '%{http_code}' --max-time 5 -u "$mail:$password" "$url" || true)
  [ "$code" = 200 ] && break
  sleep 0.01
done
first=$(now_ms)
[ "$code" = 200 ] || { echo "no page through the relay ($code)"; cat "$work/app.log"; exit 1; }
echo "launch to the first page through the relay: $(( first - start )) ms (of which the start delay: 1500 ms)"

sleep 2
echo "RSS idle, connected: $(rss_kib "$pid") KiB"

auth=$(printf '%s' "$mail:$password" | base64 -w0)
peak=0
ip netns exec "$netns" wrk -t 4 -c 16 -d "${seconds}s" -H "Authorization: Basic $auth" "$url" >"$work/wrk.out" 2>&1 &
wrk_pid=$!
while kill -0 "$wrk_pid" 2>/dev/null; do
  r=$(rss_kib "$pid"); [ "$r" -gt "$peak" ] && peak=$r
  sleep 0.2
done
wait "$wrk_pid" || true
echo "RSS under 16 connections (peak): $peak KiB"
echo "requests through the relay at 16 connections: $(awk '/Requests\/sec/ {print $2}' "$work/wrk.out") per second"
