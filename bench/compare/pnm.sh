#!/usr/bin/env bash
# pnm.sh [FILE]: decoding a 12-MP binary PPM, side by side: each tool reads the file and writes the
# pixels out again as PPM (varnix convert, ImageMagick's convert, netpbm's pamtopnm), so that all
# three decode every pixel and do the same writing. Ratios are varnix / peer wall time.
source "$(dirname "$0")/common.sh"
ppm=${1:-/tmp/varnix-photos/photo_000.ppm}
need imagemagick convert
need netpbm pamtopnm
if [ ! -f "$ppm" ]; then
  [ -f /tmp/varnix-photos/photo_000.jpg ] || "$(dirname "$0")/make-photos.sh" /tmp/varnix-photos 1 >/dev/null
  convert /tmp/varnix-photos/photo_000.jpg "PPM:$ppm"
fi
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
RUNS=${RUNS:-7}
measure "varnix convert ppm -> ppm" "$VARNIX" convert "$ppm" "$out/a.ppm"; a=$MEDIAN_WALL
measure "ImageMagick convert" convert "$ppm" "$out/b.ppm"; b=$MEDIAN_WALL
measure "netpbm pamtopnm" sh -c 'pamtopnm "$1" >"$2"' sh "$ppm" "$out/c.ppm"; c=$MEDIAN_WALL
echo "varnix / ImageMagick: $(ratio "$a" "$b")x (goal <= 0.5)   varnix / netpbm: $(ratio "$a" "$c")x (goal <= 1.5)"
