#!/usr/bin/env bash
# psd.sh [FILE]: decoding the merged picture of a 12-MP 16-bit PackBits PSD, varnix convert against
# ImageMagick's convert (both write a 24-bit BMP).
source "$(dirname "$0")/common.sh"
psd=${1:-/tmp/varnix-photos/photo_000_16.psd}
need imagemagick convert
if [ ! -f "$psd" ]; then
  [ -f /tmp/varnix-photos/photo_000.jpg ] || "$(dirname "$0")/make-photos.sh" /tmp/varnix-photos 1 >/dev/null
  convert /tmp/varnix-photos/photo_000.jpg -depth 16 -compress RLE "$psd"
fi
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
measure "varnix convert psd -> bmp" "$VARNIX" convert "$psd" "$out/a.bmp"; a=$MEDIAN_WALL
measure "ImageMagick convert" convert "$psd[0]" -depth 8 "BMP3:$out/b.bmp"; b=$MEDIAN_WALL
echo "varnix / ImageMagick: $(ratio "$a" "$b")x"
