#!/usr/bin/env bash
# jpeg.sh [PHOTO]: full-size decode of one 12-MP JPEG to BMP, varnix convert against djpeg -bmp.
source "$(dirname "$0")/common.sh"
photo=${1:-/tmp/varnix-photos/photo_000.jpg}
need libjpeg-turbo-progs djpeg
[ -f "$photo" ] || "$(dirname "$0")/make-photos.sh" "$(dirname "$photo")" 1 >/dev/null
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
RUNS=${RUNS:-7}
measure "varnix convert -> bmp" "$VARNIX" convert "$photo" "$out/a.bmp"; a=$MEDIAN_WALL
measure "djpeg -bmp" djpeg -bmp -outfile "$out/b.bmp" "$photo"; b=$MEDIAN_WALL
echo "varnix / djpeg: $(ratio "$a" "$b")x   (goal <= 1.15)"
