#!/usr/bin/env bash
# scale_sheet.sh [JOBS]: `varnix sheet` of 1,000 and of 10,000 1-MP JPEG pictures (1155 x 866; 16
# distinct pictures made from the bundled samples, the rest hard links to them under their own
# names), 4 x 4 cells on 1920 x 1080 pages. Prints wall time, peak resident memory and the most file
# descriptors open at once (sampled from /proc every 20 ms) for each count, and the ratios: time
# 10,000 / 1,000 (goal within 11x) and memory 10,000 / 1,000 (goal within 1.2).
source "$(dirname "$0")/common.sh"
jobs=${1:-4}
need imagemagick convert
base=/tmp/varnix-scale; mkdir -p "$base/src"
mapfile -t srcs < <(ls "$ROOT"/samples/*.jpg | grep -v damaged)
for ((i = 0; i < 16; i++)); do
  f=$(printf '%s/src/s%02d.jpg' "$base" "$i")
  [ -s "$f" ] || convert "${srcs[$((i % ${#srcs[@]}))]}" -resize 1155x866! -modulate 100,$((80 + i * 3)) -quality 90 "$f"
done
make_folder() {  # COUNT
  local d="$base/n$1" i
  [ "$(ls "$d" 2>/dev/null | wc -l)" -eq "$1" ] && return
  rm -rf "$d"; mkdir -p "$d"
  for ((i = 0; i < $1; i++)); do ln "$base/src/s$(printf %02d $((i % 16))).jpg" "$(printf '%s/p%06d.jpg' "$d" "$i")"; done
}
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
# run COUNT: sets WALL, RSS_MB and FDS.
run() {
  local tf; tf=$(mktemp)
  rm -f "$out"/*
  /usr/bin/time -o "$tf" -f '%e %M' "$VARNIX" sheet "$base/n$1" -o "$out/s.jpg" --jobs "$jobs" -q >/dev/null 2>&1 &
  local tp=$! pid="" most=0 n
  while kill -0 $tp 2>/dev/null; do
    [ -n "$pid" ] || pid=$(pgrep -P $tp -x varnix || true)
    if [ -n "$pid" ]; then n=$(ls /proc/"$pid"/fd 2>/dev/null | wc -l || true); [ "$n" -gt "$most" ] && most=$n; fi
    sleep 0.02
  done
  wait $tp || true
  read -r WALL rss <"$tf"; RSS_MB=$((rss / 1024)); FDS=$most; rm -f "$tf"
  printf '%6d pictures: %7.2f s   peak RSS %5d MB   most open descriptors %3d   (%d pages)\n' \
    "$1" "$WALL" "$RSS_MB" "$FDS" "$(ls "$out" | wc -l)"
}
for n in 1000 10000; do make_folder $n; done
run 1000; t1=$WALL; m1=$RSS_MB
run 10000; t2=$WALL; m2=$RSS_MB
echo "time 10,000 / 1,000: $(ratio "$t2" "$t1") (goal <= 11); peak memory 10,000 / 1,000: $(ratio "$m2" "$m1") (goal <= 1.2); loading threads: $jobs"
