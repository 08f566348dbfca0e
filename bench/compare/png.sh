#!/usr/bin/env bash
# png.sh [FILE]: decode of a large RGBA PNG, varnix convert to PPM-like output against netpbm's pngtopam.
source "$(dirname "$0")/common.sh"
png=${1:-/tmp/varnix-photos/large_rgba.png}
need netpbm pngtopam; need imagemagick convert
if [ ! -f "$png" ]; then
  mkdir -p "$(dirname "$png")"
  convert "$ROOT/samples/15_blue_ball.png" -resize 4000x3000! -seed 1 -attenuate 0.2 +noise Gaussian "$png"
fi
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
RUNS=${RUNS:-7}
measure "varnix convert -> bmp" "$VARNIX" convert "$png" "$out/a.bmp"; a=$MEDIAN_WALL
measure "pngtopam -alphapam" sh -c "pngtopam -alphapam '$png' > '$out/b.pam'"; b=$MEDIAN_WALL
echo "varnix / pngtopam: $(ratio "$a" "$b")x   (goal <= 1.2)"
