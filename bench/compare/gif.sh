#!/usr/bin/env bash
# gif.sh: GIF decoding, composing and encoding side by side.
#  - decode a 2-MP single-frame GIF and write its pixels: varnix convert to a 24-bit BMP against
#    giflib's gif2rgb (raw RGB) and ImageMagick's convert (24-bit BMP);
#  - compose every frame of a 100-frame 500 x 500 animation: varnix convert --index 99 (which
#    composes frames 0 to 99) against convert -coalesce keeping the last frame;
#  - encode a 2-MP picture to GIF (quantizing included): varnix convert against convert.
source "$(dirname "$0")/common.sh"
need imagemagick convert; need giflib-tools gif2rgb
dir=/tmp/varnix-gif-bench; mkdir -p "$dir"
[ -f /tmp/varnix-photos/photo_000.jpg ] || "$(dirname "$0")/make-photos.sh" /tmp/varnix-photos 1 >/dev/null
[ -f "$dir/photo2mp.bmp" ] || convert /tmp/varnix-photos/photo_000.jpg -resize 1632x1224! -type TrueColor "BMP3:$dir/photo2mp.bmp"
[ -f "$dir/photo2mp.gif" ] || convert "$dir/photo2mp.bmp" -colors 256 "$dir/photo2mp.gif"
if [ ! -f "$dir/anim100.gif" ]; then
  # A ball moving over the photo: frames that differ in part, written with frame optimisation so
  # that frames are smaller than the screen and disposal methods vary.
  convert /tmp/varnix-photos/photo_000.jpg -resize 500x500! "$dir/bg.png"
  args=()
  for i in $(seq 0 99); do
    args+=( \( "$dir/bg.png" -fill "rgb($((i * 2)),90,200)" -draw "circle $((50 + i * 4)),250 $((80 + i * 4)),250" \) )
  done
  convert -delay 4 "${args[@]}" -colors 256 -layers OptimizeTransparency -loop 0 "$dir/anim100.gif"
fi
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
RUNS=${RUNS:-7}
echo "decode $(identify -format '%wx%h' "$dir/photo2mp.gif") GIF"
measure "varnix convert gif -> bmp" "$VARNIX" convert "$dir/photo2mp.gif" "$out/a.bmp" --depth 24; a=$MEDIAN_WALL
measure "gif2rgb" gif2rgb -1 -o "$out/b.rgb" "$dir/photo2mp.gif"; b=$MEDIAN_WALL
measure "ImageMagick convert" convert "$dir/photo2mp.gif" -type TrueColor "BMP3:$out/c.bmp"; c=$MEDIAN_WALL
echo "varnix / gif2rgb: $(ratio "$a" "$b")x (goal <= 1.3)   ImageMagick / varnix: $(ratio "$c" "$a")x (goal >= 3)"
echo "compose $(identify "$dir/anim100.gif" | wc -l) frames"
measure "varnix convert --index 99" "$VARNIX" convert "$dir/anim100.gif" "$out/d.ppm" --index 99; a=$MEDIAN_WALL
measure "convert -coalesce" convert "$dir/anim100.gif" -coalesce -delete 0--2 "$out/e.ppm"; b=$MEDIAN_WALL
echo "ImageMagick / varnix: $(ratio "$b" "$a")x (goal >= 2)"
echo "encode 2-MP picture"
measure "varnix convert bmp -> gif" "$VARNIX" convert "$dir/photo2mp.bmp" "$out/f.gif"; a=$MEDIAN_WALL
measure "ImageMagick convert" convert "$dir/photo2mp.bmp" "$out/g.gif"; b=$MEDIAN_WALL
echo "ImageMagick / varnix: $(ratio "$b" "$a")x (goal >= 2)"
