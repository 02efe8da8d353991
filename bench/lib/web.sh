# Shared set-up of the web benchmarks, sourced by bench/*_bench.sh (kept out
# of bench/ itself so that scripts/bench does not run it): builds the loopback
# server, makes a work folder with a 1 KiB file, writes both servers' configs,
# starts our server and nginx (one worker) on free loopback ports and waits
# until both answer. Everything is stopped and removed on exit.
# The caller sets root before sourcing; afterwards it has seconds, build,
# work, ours_port, nginx_port, ours_pid and nginx_pid.

seconds=${TARN_BENCH_SECONDS:-5}
build=${TARN_BUILD_DIR:-$root/build}/bench

web_bench_build() {
  "$root/scripts/deps" >/dev/null
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF >/dev/null
  cmake --build "$build" --target tarnwick-httpd-loopback -j 4 >/dev/null
}

web_bench_cleanup() {
  for p in $ours_pid $nginx_pid; do
    if kill -0 "$p" 2>/dev/null; then kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}

web_bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# web_bench_prepare NAME: the work folder /tmp/NAME-XXXXXX with www/1k.txt,
# a throw-away CA and the account password; picks the two ports.
web_bench_prepare() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  # nginx's worker runs as an unprivileged user and must read the files.
  chmod 755 "$work"
  ours_pid=""
  nginx_pid=""
  trap web_bench_cleanup EXIT
  ours_port=$(web_bench_free_port)
  nginx_port=$(web_bench_free_port)
  mkdir -p "$work/www" "$work/uploads" "$work/nginx/logs" "$work/nginx/tmp"
  head -c 1024 /dev/zero | tr '\0' 'x' >"$work/www/1k.txt"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=bench CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" >/dev/null 2>&1
  echo bench >"$work/password"
}

# web_bench_configs OURS_MIMETYPES NGINX_TYPES [NGINX_HTTP_LINES]: both
# servers' configs. Both keep a connection for up to 1000 requests (nginx's
# default).
web_bench_configs() {
  cat >"$work/httpd.conf" <<CONF
server.document-root = "$work/www"
server.port = $ours_port
server.upload-dirs = ( "$work/uploads" )
server.max-keep-alive-requests = 1000
mimetype.assign = ( $1 )
CONF
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;${3:+
  $3}
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  types { $2 }
  keepalive_requests 1000;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
}

# Starts both servers and waits until both serve the 1 KiB file.
web_bench_start() {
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
}
