#!/usr/bin/env bash
# bmp.sh [FILE]: load and save of a 12-MP 24-bit BMP, varnix convert against ImageMagick's convert.
source "$(dirname "$0")/common.sh"
bmp=${1:-/tmp/varnix-photos/photo_000.bmp}
need imagemagick convert
if [ ! -f "$bmp" ]; then
  [ -f /tmp/varnix-photos/photo_000.jpg ] || "$(dirname "$0")/make-photos.sh" /tmp/varnix-photos 1 >/dev/null
  convert /tmp/varnix-photos/photo_000.jpg -type TrueColor "BMP3:$bmp"
fi
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
RUNS=${RUNS:-7}
measure "varnix convert bmp -> bmp" "$VARNIX" convert "$bmp" "$out/a.bmp"; a=$MEDIAN_WALL
measure "ImageMagick convert" convert "$bmp" "BMP3:$out/b.bmp"; b=$MEDIAN_WALL
echo "varnix / ImageMagick: $(ratio "$a" "$b")x"
