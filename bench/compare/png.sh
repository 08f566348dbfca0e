#!/usr/bin/env bash
# png.sh [FILE]: decode of a large RGBA PNG, varnix convert to BMP against netpbm's pngtopam (PAM
# with alpha). Both read the same file and write an uncompressed picture of it.
source "$(dirname "$0")/common.sh"
png=${1:-/tmp/varnix-photos/large_rgba32.png}
need netpbm pngtopam; need imagemagick convert
if [ ! -f "$png" ]; then
  mkdir -p "$(dirname "$png")"
  # 4000 x 3000, colour and alpha with noise, so that every channel carries data.
  convert "$ROOT/samples/15_blue_ball.png" -resize 4000x3000! -alpha set -channel A -evaluate set 85% +channel \
    -seed 1 -attenuate 0.2 -channel RGBA +noise Gaussian +channel "PNG32:$png"
fi
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
RUNS=${RUNS:-7}
measure "varnix convert -> bmp" "$VARNIX" convert "$png" "$out/a.bmp"; a=$MEDIAN_WALL
measure "pngtopam -alphapam" sh -c "pngtopam -alphapam '$png' > '$out/b.pam'"; b=$MEDIAN_WALL
echo "varnix / pngtopam: $(ratio "$a" "$b")x   (goal <= 1.2)"
