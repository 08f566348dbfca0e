#!/usr/bin/env bash
# tiff.sh: decoding of a 12-MP RGB TIFF in LZW (predictor 2), Deflate and uncompressed, and of a
# 300-dpi A4 G4 fax page, varnix convert to BMP against libtiff's tiff2rgba and ImageMagick's
# convert; encoding of the same picture in LZW and Deflate against tiffcp.
source "$(dirname "$0")/common.sh"
need libtiff-tools tiffcp; need imagemagick convert
dir=/tmp/varnix-photos
[ -f $dir/photo_000.jpg ] || "$(dirname "$0")/make-photos.sh" $dir 1 >/dev/null
[ -f $dir/tiff_none.tif ] || convert $dir/photo_000.jpg -compress none $dir/tiff_none.tif
[ -f $dir/tiff_lzw.tif ] || tiffcp -c lzw:2 $dir/tiff_none.tif $dir/tiff_lzw.tif
[ -f $dir/tiff_zip.tif ] || tiffcp -c zip $dir/tiff_none.tif $dir/tiff_zip.tif
[ -f $dir/photo.bmp ] || convert $dir/photo_000.jpg -type TrueColor "BMP3:$dir/photo.bmp"
if [ ! -f $dir/fax_g4.tif ]; then
  # A4 at 300 dpi: 2480 x 3508, text-like strokes from the photo's edges.
  convert $dir/photo_000.jpg -resize 2480x3508! -colorspace Gray -edge 2 -negate -threshold 60% -type bilevel -depth 1 -compress none \
    $dir/fax_none.tif
  tiffcp -c g4 $dir/fax_none.tif $dir/fax_g4.tif
fi
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
RUNS=${RUNS:-5}
for f in tiff_lzw tiff_zip tiff_none fax_g4; do
  echo "== decode $f"
  measure "varnix convert -> bmp" "$VARNIX" convert $dir/$f.tif "$out/a.bmp"; a=$MEDIAN_WALL
  measure "tiff2rgba" tiff2rgba $dir/$f.tif "$out/b.tif"; b=$MEDIAN_WALL
  measure "ImageMagick convert" convert $dir/$f.tif "BMP3:$out/c.bmp"; c=$MEDIAN_WALL
  echo "varnix / tiff2rgba: $(ratio "$a" "$b")x (goal <= 1.3)   ImageMagick / varnix: $(ratio "$c" "$a")x (goal >= 2)"
done
for c in lzw:lzw:2 deflate:zip; do
  name=${c%%:*}; lib=${c#*:}
  echo "== encode $name"
  measure "varnix convert bmp -> tif" "$VARNIX" convert $dir/photo.bmp "$out/a.tif" --compression "$name"; a=$MEDIAN_WALL
  measure "tiffcp -c $lib" tiffcp -c "$lib" $dir/tiff_none.tif "$out/b.tif"; b=$MEDIAN_WALL
  echo "varnix / tiffcp: $(ratio "$a" "$b")x (goal <= 1.5)"
done
