#!/usr/bin/env bash
# tga.sh [FILE]: decoding a 12-MP run-length TGA into a binary PPM, `varnix convert` against
# ImageMagick (`convert`) and netpbm (`tgatoppm`), side by side; the ratios are varnix / peer wall
# time (lower is better). Each tool writes the same PPM, so the figures are decoding plus one
# plain write.
source "$(dirname "$0")/common.sh"
tga=${1:-/tmp/varnix-photos/photo_000_rle.tga}
need imagemagick convert
need netpbm tgatoppm
if [ ! -f "$tga" ]; then
  [ -f /tmp/varnix-photos/photo_000.jpg ] || "$(dirname "$0")/make-photos.sh" /tmp/varnix-photos 1 >/dev/null
  convert /tmp/varnix-photos/photo_000.jpg -compress RLE "TGA:$tga"
fi
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
RUNS=${RUNS:-7}
measure "varnix convert" "$VARNIX" convert "$tga" "$out/v.ppm"; a=$MEDIAN_WALL
measure "ImageMagick convert" convert "$tga" "PPM:$out/m.ppm"; b=$MEDIAN_WALL
measure "netpbm tgatoppm" sh -c 'tgatoppm "$1" >"$2"' sh "$tga" "$out/n.ppm"; c=$MEDIAN_WALL
# The headers differ in their white space only; the pixels (the last bytes) must agree.
n=$(($(stat -c %s "$out/n.ppm") - 20))
cmp -s <(tail -c "$n" "$out/v.ppm") <(tail -c "$n" "$out/n.ppm") || echo "note: the pixels of varnix differ from netpbm's"
echo "varnix / ImageMagick: $(ratio "$a" "$b")x   varnix / netpbm: $(ratio "$a" "$c")x"
