#!/usr/bin/env bash
# pnm.sh [FILE]: decoding a 12-MP binary PPM, `varnix info` against ImageMagick (`convert FILE null:`)
# and netpbm (`pamtopnm`), side by side; the ratios are varnix / peer wall time (lower is better).
source "$(dirname "$0")/common.sh"
ppm=${1:-/tmp/varnix-photos/photo_000.ppm}
need imagemagick convert
need netpbm pamtopnm
if [ ! -f "$ppm" ]; then
  [ -f /tmp/varnix-photos/photo_000.jpg ] || "$(dirname "$0")/make-photos.sh" /tmp/varnix-photos 1 >/dev/null
  convert /tmp/varnix-photos/photo_000.jpg "PPM:$ppm"
fi
RUNS=${RUNS:-7}
measure "varnix info (decodes)" "$VARNIX" info "$ppm"; a=$MEDIAN_WALL
measure "ImageMagick convert null:" convert "$ppm" null:; b=$MEDIAN_WALL
measure "netpbm pamtopnm" sh -c 'pamtopnm "$1" >/dev/null' sh "$ppm"; c=$MEDIAN_WALL
echo "varnix / ImageMagick: $(ratio "$a" "$b")x   varnix / netpbm: $(ratio "$a" "$c")x"
