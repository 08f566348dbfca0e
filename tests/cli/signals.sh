#!/usr/bin/env bash
# Stopping `varnix sheet` with a signal: after the first page is written, SIGINT or SIGTERM ends the
# run with 130 or 143 once the page in progress is written, the summary says so, every page left is
# whole, and no temporary sibling survives, also when a second signal ends the program at once.
set -u
varnix=$1
samples=$2
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
mkdir "$dir/pics"
for i in 1 2 3; do for f in "$samples"/*.jpg; do cp "$f" "$dir/pics/$i-$(basename "$f")"; done; done

# SIGNALS... sent once the first page exists; answers the exit status.
run_and_signal() {
  local out=$1; shift
  rm -rf "$out"; mkdir "$out"
  "$varnix" sheet "$dir/pics" -o "$out/p.png" --columns 1 --rows 1 --width 1600 --height 1200 -q \
    >"$out.stdout" 2>"$out.stderr" &
  local pid=$! n=0
  while [ ! -e "$out/p.png" ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n + 1)); done
  for s in "$@"; do kill -s "$s" $pid 2>/dev/null; sleep 0.05; done
  wait $pid
}

check_pages() {  # folder
  ls -A "$1" | grep -q '\.tmp$' && fail "temporary file left in $1: $(ls -A "$1")"
  local pages
  pages=$(ls "$1" | grep -c '\.png$')
  [ "$pages" -ge 1 ] || fail "no page written in $1"
  [ "$pages" -lt 60 ] || fail "the run was not stopped ($pages pages)"
  for f in "$1"/*.png; do "$varnix" info "$f" >/dev/null 2>&1 || fail "$f is not a whole page"; done
}

for sig in INT TERM; do
  run_and_signal "$dir/one-$sig" "$sig"; rc=$?
  want=$([ $sig = INT ] && echo 130 || echo 143)
  [ $rc -eq "$want" ] || fail "SIG$sig: exit status $rc, not $want"
  grep -q "^stopped after" "$dir/one-$sig.stdout" || fail "SIG$sig: summary does not say it stopped"
  check_pages "$dir/one-$sig"
done

for sig in INT TERM; do
  for try in 1 2 3; do
    run_and_signal "$dir/two-$sig-$try" "$sig" "$sig"; rc=$?
    [ $rc -ne 0 ] || fail "SIG$sig twice: exit status 0"
    check_pages "$dir/two-$sig-$try"
  done
done
echo "varnix sheet: signals stop the run cleanly"
