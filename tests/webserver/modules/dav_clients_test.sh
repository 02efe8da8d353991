#!/usr/bin/env bash
# Real WebDAV clients against the server in direct mode on 127.0.0.1:
#   dav_clients_test.sh HTTPD_BINARY cadaver|rclone|davfs2 FREE_PORT_BINARY
# cadaver runs a script of every method it has; rclone copies a tree of a few
# hundred files up and down and checks it byte for byte, then a sub-folder and
# a folder of 400 entries on their own; both open a folder linked into the
# served one; davfs2 mounts the
# served folder and copies, moves and removes a tree through the mount.
# Exits 77 (skipped) with the reason when the client or FUSE is missing.
set -euo pipefail
bin=$1
client=$2
free_port=$3

skip() { echo "SKIP: $*"; exit 77; }
fail() {
  echo "FAIL: $*"
  for log in "$work/error.log" "$work/server.log"; do [ -s "$log" ] && tail -20 "$log"; done
  exit 1
}

case $client in
  cadaver) command -v cadaver >/dev/null || skip "cadaver is not installed (scripts/deps installs it)" ;;
  rclone) command -v rclone >/dev/null || skip "rclone is not installed (scripts/deps installs it)" ;;
  davfs2)
    command -v mount.davfs >/dev/null || skip "davfs2 is not installed (scripts/deps installs it)"
    [ "$(id -u)" = 0 ] || skip "mounting with davfs2 needs root"
    [ -c /dev/fuse ] || skip "no /dev/fuse on this machine"
    grep -qw fuse /proc/filesystems || skip "the kernel offers no FUSE file system"
    ;;
  *) echo "unknown client $client"; exit 2 ;;
esac

work=$(mktemp -d /tmp/tarn-dav-XXXXXX)
pid=""
mnt="$work/mnt"
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true; fi
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A port out of the kernel's range for outgoing connections, free on both
# loopback addresses, so that a connection another test opens cannot take it.
port=$("$free_port") || fail "no free port to listen on"
mkdir -p "$work/www" "$work/uploads" "$work/shelf/deeper"
# A folder linked into the served one, as the app links its folders: GET
# serves it as a folder, and so must the WebDAV listings.
printf 'on the shelf\n' >"$work/shelf/inside.txt"
printf 'deeper\n' >"$work/shelf/deeper/d.txt"
ln -s "$work/shelf" "$work/www/linked"
cat >"$work/httpd.conf" <<CONF
server.document-root = "$work/www"
server.port = $port
server.upload-dirs = ( "$work/uploads" )
server.errorlog = "$work/error.log"
mimetype.assign = ( ".txt" => "text/plain" )
webdav.activate = "enable"
webdav.sqlite-db-name = "$work/webdav.db"
CONF
printf -- '-----BEGIN CERTIFICATE-----\nMIIBdGVzdA==\n-----END CERTIFICATE-----\n' >"$work/ca.pem"
echo test >"$work/password"
"$bin" --config "$work/httpd.conf" --account test --password-file "$work/password" --broker https://broker.invalid/qn \
  --ca-file "$work/ca.pem" --upload-dir "$work/uploads" --direct --quiet 2>"$work/server.log" &
pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 1 100); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS "$url/" || true)
  [ "$code" = 200 ] && break
  sleep 0.1
done
[ "$code" = 200 ] || fail "the server never answered OPTIONS"

# A tree of a few hundred files: empty ones, small ones, some of 100 KiB, in
# nested folders, with blanks and non-ASCII letters in some names.
make_tree() { # dir scale (files per kind = 10 x scale)
  local d=$1 n=$(( $2 * 10 )) i
  mkdir -p "$d/a/b" "$d/c d" "$d/é"
  for i in $(seq 1 "$n"); do printf 'small %d\n' "$i" >"$d/a/s$i.txt"; done
  for i in $(seq 1 "$n"); do head -c $((i * 97)) /dev/urandom >"$d/a/b/r$i.bin"; done
  for i in $(seq 1 $((n / 2))); do : >"$d/c d/empty $i"; done
  for i in $(seq 1 $(( (n + 9) / 10 ))); do head -c 102400 /dev/urandom >"$d/é/big$i.bin"; done
}

case $client in
cadaver)
  cd "$work"
  printf 'first line\nsecond line\n' >local.txt
  cat >script <<'CMDS'
mkcol dir
put local.txt dir/a.txt
get dir/a.txt back.txt
copy dir/a.txt dir/b.txt
move dir/b.txt dir/c.txt
propset dir/a.txt color blue
propget dir/a.txt color
lock dir/a.txt
unlock dir/a.txt
delete dir/c.txt
ls
cd linked
ls
get inside.txt linked-back.txt
quit
CMDS
  # No terminal: cadaver reads the commands from its input.
  HOME="$work" cadaver "$url/" <script >out.txt 2>&1 || true
  cat out.txt
  for step in "Creating \`dir'" "Uploading local.txt to \`/dir/a.txt'" "Downloading \`/dir/a.txt' to back.txt" \
              "Copying \`/dir/a.txt' to \`/dir/b.txt'" "Moving \`/dir/b.txt' to \`/dir/c.txt'" \
              "Setting property on \`dir/a.txt'" "Locking \`dir/a.txt'" "Unlocking \`dir/a.txt'" \
              "Deleting \`dir/c.txt'"; do
    grep -F "$step" out.txt | grep -q "succeeded" || fail "cadaver: '$step' did not succeed"
  done
  grep -q "failed" out.txt && fail "cadaver reported a failure"
  grep -q "blue" out.txt || fail "cadaver: propget did not give the value back"
  cmp -s local.txt back.txt || fail "cadaver: the downloaded file differs"
  grep -Eq "Coll: +linked " out.txt || fail "cadaver: the linked folder is not listed as a collection"
  grep -q "inside.txt" out.txt || fail "cadaver: the linked folder's members are not listed"
  cmp -s shelf/inside.txt linked-back.txt || fail "cadaver: the file in the linked folder differs"
  cmp -s local.txt www/dir/a.txt || fail "cadaver: the uploaded file differs"
  [ ! -e www/dir/b.txt ] || fail "cadaver: the moved file is still at its old name"
  [ ! -e www/dir/c.txt ] || fail "cadaver: the deleted file is still there"
  ;;
rclone)
  make_tree "$work/src" 8
  cat >"$work/rclone.conf" <<CONF
[dav]
type = webdav
url = $url/
vendor = other
CONF
  rc() { rclone --config "$work/rclone.conf" --low-level-retries 1 --retries 1 --transfers 8 --checkers 16 "$@"; }
  rc copy "$work/src" dav:tree || fail "rclone copy up"
  diff -r "$work/src" "$work/www/tree" || fail "the served tree differs from what rclone sent"
  rc check --download "$work/src" dav:tree || fail "rclone check after the upload"
  rc copy dav:tree "$work/back" || fail "rclone copy down"
  diff -r "$work/src" "$work/back" || fail "the tree rclone brought back differs"
  # rclone takes the first response of a Depth 1 listing for the folder
  # itself: a folder copied on its own, and one of many entries, must come
  # back whole with nothing more.
  rc copy dav:tree/a "$work/a-back" || fail "rclone copy of a sub-folder down"
  diff -r "$work/src/a" "$work/a-back" || fail "the sub-folder rclone brought back differs"
  mkdir -p "$work/many"
  for i in $(seq 1 400); do printf 'entry %d\n' "$i" >"$work/many/m$i.txt"; done
  rc copy "$work/many" dav:many || fail "rclone copy of a large folder up"
  rc copy dav:many "$work/many-back" || fail "rclone copy of a large folder down"
  diff -r "$work/many" "$work/many-back" || fail "the large folder rclone brought back differs"
  [ "$(rc lsf dav:many | wc -l)" = 400 ] || fail "rclone lists other than the large folder's 400 members"
  # The linked folder is a folder to rclone too, and comes down whole. The
  # listing is taken whole before it is searched: rclone writes it a line at a
  # time, and a grep -q that stops at "linked/" (sorted first) would kill it
  # with SIGPIPE on the next line, which pipefail reports as a failure.
  listing=$(rc lsf dav:) || fail "rclone could not list the served folder"
  grep -qx "linked/" <<<"$listing" || fail "rclone does not list the linked folder as a folder: $listing"
  rc copy dav:linked "$work/linked-back" || fail "rclone copy of the linked folder down"
  diff -r "$work/shelf" "$work/linked-back" || fail "the linked folder rclone brought back differs"
  first=$(curl -s -X PROPFIND -H 'Depth: 1' "$url/many/" | grep -o '<D:href>[^<]*</D:href>' | awk 'NR == 1')
  [ "$first" = "<D:href>$url/many/</D:href>" ] || fail "a Depth 1 listing does not begin with the folder: $first"
  ;;
davfs2)
  # Every file through the mount costs a lock, a put and two heads: a
  # smaller tree keeps the run short.
  make_tree "$work/src" 1
  mkdir -p "$mnt"
  cat >"$work/davfs2.conf" <<CONF
delay_upload 0
use_locks 1
CONF
  dav_mount() {
    # No credentials: the two prompts get empty answers.
    printf '\n\n' | mount.davfs "$url/" "$mnt" -o "conf=$work/davfs2.conf" >"$work/mount.log" 2>&1
  }
  if ! dav_mount; then
    cat "$work/mount.log"
    grep -qiE "fuse|not permitted" "$work/mount.log" &&
      skip "this machine does not let davfs2 mount (no usable FUSE)"
    fail "davfs2 could not mount the server"
  fi
  cp -r "$work/src" "$mnt/tree"
  umount "$mnt" # writes back everything still in the cache
  diff -r "$work/src" "$work/www/tree" || fail "the tree copied through the mount differs"
  dav_mount || fail "davfs2 could not mount the server again"
  mv "$mnt/tree" "$mnt/moved"
  cmp "$work/src/é/big1.bin" "$mnt/moved/é/big1.bin" || fail "a moved file reads back differently"
  if ls "$mnt" >/dev/null 2>&1; then
    rm -r "$mnt/moved/a"
  else
    # Some kernels' FUSE refuses davfs2's directory listings (ls fails with
    # EINVAL whatever the server); rm -r cannot walk then, so the same
    # removals are made by name.
    echo "NOTE: this machine cannot list directories through a davfs2 mount; removing by name instead of rm -r"
    (cd "$work/src/a" && find . -type f) | while read -r f; do rm "$mnt/moved/a/$f"; done
    (cd "$work/src/a" && find . -mindepth 1 -depth -type d) | while read -r d; do rmdir "$mnt/moved/a/$d"; done
    rmdir "$mnt/moved/a"
  fi
  umount "$mnt"
  [ ! -e "$work/www/tree" ] || fail "the tree is still at its old name after mv"
  [ ! -e "$work/www/moved/a" ] || fail "the removal left the folder on the server"
  diff -r "$work/src/é" "$work/www/moved/é" || fail "the moved tree differs on the server"
  diff -r "$work/src/c d" "$work/www/moved/c d" || fail "the moved tree differs on the server"
  ;;
esac
echo "PASS: $client"
