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

# relay_bench_prepare NAME: the work folder /tmp/NAME-XXXXXX, a free loopback
# port in port, and a trap that on exit stops the server (pid) and the peer,
# removes the relay's namespace and the folder.
relay_bench_prepare() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  pid=""
  peer_pid=""
  netns=""
  trap relay_bench_cleanup EXIT
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
}

relay_bench_cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [ -n "$peer_pid" ]; then
    exec 3>&- 2>/dev/null || true # the peer ends when its input closes
    for _ in $(seq 1 50); do kill -0 "$peer_pid" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
  if [ -n "$netns" ] && ip netns list 2>/dev/null | grep -qw "$netns"; then ip netns del "$netns" || true; fi
  rm -rf "$work"
}

# relay_bench_start_httpd [ARG...]: tarnwick-httpd with $work/httpd.conf,
# logged into the peer of relay_bench_start_peer as its account, with the
# extra ARGs; waits for its tunnel address. Sets pid and address; stops the
# benchmark when no login comes.
relay_bench_start_httpd() {
  echo "pw-secret" >"$work/password"
  "$build/tools/tarnwick-httpd" --config "$work/httpd.conf" --account alice --password-file "$work/password" \
    --broker "https://localhost:$(relay_bench_json_field "$ready" broker_port)/broker" \
    --ca-file "$(relay_bench_json_field "$ready" ca)" --upload-dir "$work/uploads" --quiet "$@" 2>"$work/httpd.log" &
  pid=$!
  address=""
  for _ in $(seq 1 600); do
    address=$(sed -n 's/.*relay login, tunnel address \([0-9a-fA-F:]*\).*/\1/p' "$work/httpd.log" 2>/dev/null | tail -n 1 || true)
    [ -n "$address" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$address" ] || { echo "no relay login:"; cat "$work/httpd.log"; exit 1; }
}
