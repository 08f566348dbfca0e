#!/usr/bin/env bash
# `varnix sheet` against a hostile file system: a full disk on page 3 of 5, a full temporary
# folder, folders it may not read or write, an output that is a folder or one of the pictures, and
# pictures that are FIFOs, sockets, broken or looping links, unreadable, oddly named. Each ends
# with a clear message naming the file and the cause (or a failure picture while the run goes on),
# and nothing half written is left under a page's name. Parts needing root (mounting a small
# tmpfs, running as another user) skip with a message when they cannot run.
set -u
varnix=$1
samples=$2
dir=$(mktemp -d); mounted=()
cleanup() { for m in "${mounted[@]}"; do umount "$m" 2>/dev/null; done; chmod -R u+rwx "$dir" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; }
chmod 755 "$dir"
mkdir "$dir/pics"
cp "$samples"/0[1-9]_*.jpg "$samples"/1[0-1]_*.jpg "$dir/pics/"
chmod -R a+rX "$dir/pics"
layout=(--columns 1 --rows 2 --width 300 --height 600 -q)  # 11 pictures: 6 pages

# A small tmpfs at $1 of $2 KiB; false when it cannot be mounted.
small_fs() { mkdir -p "$1" && mount -t tmpfs -o "size=$2k" tmpfs "$1" 2>/dev/null && mounted+=("$1"); }
kib() { echo $((($(stat -c %s "$1") + 4095) / 4096 * 4)); }
# Runs varnix as an unprivileged user when we are root (where permissions do not stop anything).
as_user() { if [ "$(id -u)" = 0 ]; then setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; else "$@"; fi; }
user_ok() { as_user true 2>/dev/null; }

# Disk full while page 3 is written: pages 1 and 2 stay whole, no page 3 and no temporary sibling.
mkdir "$dir/ref"
"$varnix" sheet "$dir/pics" -o "$dir/ref/p.png" "${layout[@]}" >/dev/null || fail "reference run failed"
room=$(($(kib "$dir/ref/p.png") + $(kib "$dir/ref/p_2.png") + $(kib "$dir/ref/p_3.png") / 2))
if small_fs "$dir/full" "$room"; then
  "$varnix" sheet "$dir/pics" -o "$dir/full/p.png" "${layout[@]}" >"$dir/out" 2>"$dir/err"; rc=$?
  [ $rc -ne 0 ] || fail "disk full: exit status 0"
  grep -q "p_3.png.*No space left on device" "$dir/err" || fail "disk full: message is '$(cat "$dir/err")'"
  cmp -s "$dir/full/p.png" "$dir/ref/p.png" && cmp -s "$dir/full/p_2.png" "$dir/ref/p_2.png" ||
    fail "disk full: pages 1 and 2 are not whole"
  [ "$(ls -A "$dir/full" | sort | tr '\n' ' ')" = "p.png p_2.png " ] || fail "disk full: left $(ls -A "$dir/full")"
  # A temporary folder without room for the image store.
  small_fs "$dir/tmp" 8 || fail "second tmpfs"
  TMPDIR="$dir/tmp" "$varnix" sheet "$dir/pics" -o "$dir/t.jpg" -q >/dev/null 2>"$dir/err"; rc=$?
  if [ $rc -ne 0 ]; then
    grep -q "temporary file in $dir/tmp.*No space left on device" "$dir/err" ||
      fail "full TMPDIR: message is '$(cat "$dir/err")'"
  fi
else
  skip "disk full: cannot mount a small tmpfs (needs root)"
fi

# A file-size limit: no SIGXFSZ death, a clear error naming the file (a page or the image store's
# temporary file) and the cause.
(ulimit -f 64; "$varnix" sheet "$dir/pics" -o "$dir/limit.png" "${layout[@]}" >/dev/null 2>"$dir/err"); rc=$?
[ $rc -eq 1 ] || fail "file size limit: exit status $rc"
grep -q "/.*File too large" "$dir/err" || fail "file size limit: message is '$(cat "$dir/err")'"
ls -A "$dir" | grep -q '^\.limit' && fail "file size limit: temporary sibling left"

# The output is a folder.
mkdir "$dir/outdir"
"$varnix" sheet "$dir/pics" -o "$dir/outdir" -q >/dev/null 2>"$dir/err" && fail "output folder: exit status 0"
grep -q "outdir.*Is a directory" "$dir/err" || fail "output folder: message is '$(cat "$dir/err")'"

# An output that is one of the pictures is refused, unless --force.
cp -r "$dir/pics" "$dir/self"
before=$(md5sum <"$dir/self/03_meadow_walk.jpg")
"$varnix" sheet "$dir/self" -o "$dir/self/03_meadow_walk.jpg" --page 1 -q >/dev/null 2>"$dir/err" &&
  fail "output is a picture: exit status 0"
grep -q "03_meadow_walk.jpg: is one of the pictures" "$dir/err" || fail "output is a picture: '$(cat "$dir/err")'"
[ "$(md5sum <"$dir/self/03_meadow_walk.jpg")" = "$before" ] || fail "output is a picture: it was overwritten"
"$varnix" sheet "$dir/self" -o "$dir/self/../self/01_alpine_morning.jpg" -q >/dev/null 2>&1 &&
  fail "output is a picture (other spelling): exit status 0"
"$varnix" sheet "$dir/self" -o "$dir/self/03_meadow_walk.jpg" --page 1 --force -q >/dev/null ||
  fail "--force: the page was not written"
[ "$(md5sum <"$dir/self/03_meadow_walk.jpg")" != "$before" ] || fail "--force: the picture was kept"

if user_ok; then
  # A folder that may not be written, one that may not be read.
  mkdir "$dir/ro"; chmod 555 "$dir/ro"
  as_user "$varnix" sheet "$dir/pics" -o "$dir/ro/p.jpg" -q >/dev/null 2>"$dir/err" && fail "read-only folder: status 0"
  grep -q "ro/p.jpg.*Permission denied" "$dir/err" || fail "read-only folder: message is '$(cat "$dir/err")'"
  mkdir "$dir/closed"; cp "$samples/01_alpine_morning.jpg" "$dir/closed/"; chmod 000 "$dir/closed"
  as_user "$varnix" sheet "$dir/closed" -o "$dir/c.jpg" -q >/dev/null 2>"$dir/err" && fail "closed folder: status 0"
  grep -q "closed: cannot read the folder: Permission denied" "$dir/err" ||
    fail "closed folder: message is '$(cat "$dir/err")'"
else
  skip "permissions: cannot run as another user"
fi

# Odd entries among the pictures: the run goes on and names each one it could not read, with why.
odd="$dir/odd"; mkdir "$odd"
cp "$samples/01_alpine_morning.jpg" "$samples/02_harbour_blue.jpg" "$odd/"
mkfifo "$odd/fifo.jpg"
python3 -c "import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])" "$odd/sock.jpg" ||
  skip "no UNIX socket made"
ln -s nowhere.jpg "$odd/dangling.jpg"
ln -s loop2.jpg "$odd/loop1.jpg"; ln -s loop1.jpg "$odd/loop2.jpg"
cp "$samples/03_meadow_walk.jpg" "$odd/noperm.jpg"; chmod 000 "$odd/noperm.jpg"
cp "$samples/04_evening_glow.jpg" "$odd/"$'bad\xff\xfe.jpg'
long=$(printf 'l%.0s' $(seq 251)).jpg
cp "$samples/05_dune_crossing.jpg" "$odd/$long"
chmod 755 "$odd"
mkdir "$dir/oddout"; chmod 777 "$dir/oddout"
for all in "" --all-files; do
  as_user timeout 60 "$varnix" sheet "$odd" -o "$dir/oddout/odd$all.jpg" $all -q >"$dir/out" 2>"$dir/err"; rc=$?
  [ $rc -ne 124 ] || fail "odd entries $all: the run hung"
  [ $rc -eq 0 ] || fail "odd entries $all: exit status $rc: $(cat "$dir/err")"
  "$varnix" info "$dir/oddout/odd$all.jpg" >/dev/null || fail "odd entries $all: no page"
  grep -q "^wrote 1 page of 8 pictures" "$dir/out" || fail "odd entries $all: $(cat "$dir/out")"
  grep -q "dangling.jpg: could not be read (No such file or directory)" "$dir/err" || fail "dangling link: $(cat "$dir/err")"
  grep -q "loop1.jpg: could not be read (Too many levels of symbolic links)" "$dir/err" || fail "link loop: $(cat "$dir/err")"
  if user_ok; then grep -q "noperm.jpg: could not be read (Permission denied)" "$dir/err" || fail "no permission: $(cat "$dir/err")"; fi
  grep -q -e "fifo.jpg" -e "sock.jpg" -e "bad" -e "$long" "$dir/err" && fail "odd entries $all: $(cat "$dir/err")"
done
echo "varnix sheet: faults give clear messages"
