# Shared set-up of the benchmarks through the relay, sourced by
# bench/*_bench.sh (kept out of bench/ itself so that scripts/bench does not
# run it). The caller sets root before sourcing; afterwards it has seconds and
# build.

seconds=${TARN_BENCH_SECONDS:-5}
build=${TARN_BUILD_DIR:-$root/build}/bench

# relay_bench_build TARGET: says why and stops the benchmark without root,
# /dev/net/tun, ip or wrk; otherwise builds TARGET for release.
relay_bench_build() {
  if [ "$(id -u)" != 0 ] || [ ! -w /dev/net/tun ] || ! command -v ip >/dev/null || ! command -v wrk >/dev/null; then
    echo "skipped: needs root, /dev/net/tun, ip and wrk"
    exit 0
  fi
  "$root/scripts/deps" >/dev/null
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF >/dev/null
  cmake --build "$build" --target "$1" tarn-test-relay -j 4 >/dev/null
}

# relay_bench_json_field JSON KEY: prints the value of KEY.
relay_bench_json_field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# relay_bench_wait_ready LOG PID: prints a test peer's ready line once it is
# in LOG; stops the benchmark if the peer ends or takes 30 s.
relay_bench_wait_ready() {
  local line=""
  for _ in $(seq 1 300); do
    line=$(grep -m1 '"event": "ready"' "$1" || true)
    [ -n "$line" ] && break
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$line" ] || { echo "a peer did not start:" >&2; cat "$1" >&2; exit 1; }
  printf '%s' "$line"
}

# relay_bench_start_peer: starts the compiled test broker and relay of
# tools/test_relay in $work/relay, its broker naming the relay and the relay
# bridged to a TUN device, reading from fd 3 (closing it ends the peer); sets
# peer_pid, ready (its ready line) and netns.
relay_bench_start_peer() {
  mkdir -p "$work/relay"
  mkfifo "$work/peer.in"
  "$build/tools/tarn-test-relay" "$work/relay" <"$work/peer.in" >"$work/peer.log" 2>&1 &
  peer_pid=$!
  exec 3>"$work/peer.in"
  ready=$(relay_bench_wait_ready "$work/peer.log" "$peer_pid")
  netns=$(relay_bench_json_field "$ready" netns)
}
