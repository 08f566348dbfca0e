#!/usr/bin/env bash
# make-photos.sh DIR [COUNT]: COUNT (default 64) distinct 12-megapixel (4000 x 3000) JPEG photographs
# made from the bundled samples, with grain so that they compress like real photographs.
source "$(dirname "$0")/common.sh"
dir=${1:?usage: make-photos.sh DIR [COUNT]}; count=${2:-64}
need imagemagick convert
mkdir -p "$dir"
mapfile -t srcs < <(ls "$ROOT"/samples/*.jpg | grep -v damaged)
for ((i = 0; i < count; i++)); do
  src=${srcs[$((i % ${#srcs[@]}))]}
  out=$(printf '%s/photo_%03d.jpg' "$dir" "$i")
  [ -s "$out" ] && continue
  echo "convert '$src' -resize 4000x3000! -modulate 100,$((80 + i % 40)),$((70 + (i * 7) % 60)) -seed $i -attenuate 0.4 +noise Gaussian -quality 90 '$out'"
done | xargs -P "$(nproc)" -I{} sh -c '{}'
ls "$dir"/*.jpg | wc -l
