#!/usr/bin/env bash
# `varnix convert`: a good conversion writes a file that reads back with the same size; a failed one
# exits non-zero with a message and leaves no output behind; --help and --version answer. Pictures
# are turned upright by their EXIF orientation (a JPEG written from them says orientation 1), and
# written at a depth that keeps their colours and transparency; --depth and --colors ask for less.
# The corpus checks skip when the corpus is absent.
set -u
varnix=$1
samples=$2
corpus=${VARNIX_CORPUS:-${3:-}}
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$varnix" --help >/dev/null || fail "--help"
"$varnix" --version | grep -q "^varnix " || fail "--version"

# Usage errors: status 2 and one line on standard error.
for args in "" "convert" "convert only-one" "sheet --columns 0 $samples" "sheet /no/such/folder" "info --bogus x"; do
  # shellcheck disable=SC2086
  "$varnix" $args >"$dir/out" 2>"$dir/err"; rc=$?
  [ $rc -eq 2 ] || fail "usage error '$args' exits $rc, not 2"
  [ "$(wc -l <"$dir/err")" -eq 1 ] || fail "usage error '$args' prints $(wc -l <"$dir/err") lines"
  [ -s "$dir/out" ] && fail "usage error '$args' writes to standard output"
done

"$varnix" convert "$samples/16_green_valley.bmp" "$dir/out.png" >/dev/null || fail "bmp -> png"
"$varnix" info "$dir/out.png" | grep -q "600 x 400" || fail "png reads back at 600 x 400"

"$varnix" convert "$samples/21_damaged.jpg" "$dir/bad.png" 2>"$dir/err" && fail "damaged input accepted"
[ -s "$dir/err" ] || fail "no message for the damaged input"
[ -e "$dir/bad.png" ] && fail "output left behind after a failed load"

echo keep >"$dir/keep.png"
"$varnix" convert "$samples/missing.bmp" "$dir/keep.png" 2>/dev/null && fail "missing input accepted"
[ "$(cat "$dir/keep.png")" = keep ] || fail "existing target changed by a failed conversion"

# Document formats: a one-page document of their own kind, never JPEG bytes under their name.
"$varnix" convert "$samples/16_green_valley.bmp" "$dir/out.pdf" >/dev/null || fail "pdf not written"
[ "$(head -c 5 "$dir/out.pdf")" = "%PDF-" ] || fail "pdf output is not a PDF document"
"$varnix" convert "$samples/16_green_valley.bmp" "$dir/out.ps" >/dev/null || fail "ps not written"
[ "$(head -c 4 "$dir/out.ps")" = "%!PS" ] || fail "ps output is not a PostScript document"
# A writer that is not built: a clear refusal and no file.
"$varnix" convert "$samples/16_green_valley.bmp" "$dir/out.jp2" 2>"$dir/err" && fail "jp2 written"
grep -q "writing .* files is not supported" "$dir/err" || fail "jp2 message: $(cat "$dir/err")"
[ -e "$dir/out.jp2" ] && fail "output left for jp2"

"$varnix" convert "$samples/16_green_valley.bmp" "$dir/out.unknownext" 2>/dev/null && fail "unknown extension accepted"
[ -e "$dir/out.unknownext" ] && fail "output left for an unknown extension"
# Pixel limit: a 296-byte JPEG whose header claims 65500 x 65500 is refused at once by every
# command with a message naming the limit; --max-pixels moves it, before or after the command.
huge="$(dirname "$0")/../data/claims-65500x65500.jpg"
mkdir "$dir/huge" && cp "$huge" "$dir/huge/"
for args in "info $huge" "convert $huge $dir/huge.png" "sheet $dir/huge -o $dir/huge-sheet.jpg --width 65535 --height 65535"; do
  # shellcheck disable=SC2086
  "$varnix" $args >/dev/null 2>"$dir/err" && fail "'$args' beyond the pixel limit accepted"
  grep -q "exceeds the limit of 268435456 pixels (raise it with --max-pixels" "$dir/err" || fail "'$args': $(cat "$dir/err")"
done
[ -e "$dir/huge.png" ] && fail "output left behind beyond the pixel limit"
"$varnix" --max-pixels 0 info "$huge" | grep -q "65500 x 65500" || fail "--max-pixels 0 lifts the limit for info"
"$varnix" info --max-pixels 239999 "$samples/16_green_valley.bmp" 2>/dev/null && fail "--max-pixels after the command ignored"
"$varnix" info --max-pixels 240000 "$samples/16_green_valley.bmp" | grep -q "600 x 400" || fail "limit of exactly the size"
"$varnix" --max-pixels 100000 convert "$samples/16_green_valley.bmp" "$dir/small.png" 2>/dev/null && fail "convert ignores --max-pixels"

# EXIF orientation 6 (stored 640 x 427): upright by default, as stored with --no-auto-orient.
portrait="$samples/10_portrait_ben.jpg"
"$varnix" convert "$portrait" "$dir/up.png" >/dev/null || fail "oriented jpg -> png"
"$varnix" info "$dir/up.png" | grep -q " 427 x 640," || fail "png not turned: $("$varnix" info "$dir/up.png")"
"$varnix" convert "$portrait" "$dir/up.jpg" >/dev/null || fail "oriented jpg -> jpg"
"$varnix" info "$dir/up.jpg" | grep -q " 427 x 640, .*orientation 1," || fail "jpg: $("$varnix" info "$dir/up.jpg")"
"$varnix" convert --no-auto-orient "$portrait" "$dir/kept.jpg" >/dev/null || fail "--no-auto-orient"
"$varnix" info "$dir/kept.jpg" | grep -q " 640 x 427, .*orientation 6," || fail "kept: $("$varnix" info "$dir/kept.jpg")"
"$varnix" convert --no-auto-orient "$portrait" "$dir/kept.png" >/dev/null || fail "--no-auto-orient png"
"$varnix" info "$dir/kept.png" | grep -q " 640 x 427," || fail "kept png is turned"

# Depth: true colour stays true colour; --depth and --colors give less on request; bad values are
# usage errors. (PNG: bit depth at byte 24, colour type at 25; BMP: bits per pixel at 28.)
byte() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }
"$varnix" convert "$samples/16_green_valley.bmp" "$dir/rgb.png" >/dev/null || fail "bmp -> png"
[ "$(byte "$dir/rgb.png" 25)" = 2 ] || fail "true colour written as colour type $(byte "$dir/rgb.png" 25)"
"$varnix" convert --colors 4 "$samples/16_green_valley.bmp" "$dir/four.png" >/dev/null || fail "--colors 4"
[ "$(byte "$dir/four.png" 25)" = 3 ] || fail "--colors 4 is no palette"
[ "$(identify -format %k "$dir/four.png" 2>/dev/null || echo 4)" -le 4 ] || fail "--colors 4 has more colours"
"$varnix" convert --depth 1 "$samples/16_green_valley.bmp" "$dir/one.bmp" >/dev/null || fail "--depth 1"
[ "$(byte "$dir/one.bmp" 28)" = 1 ] || fail "--depth 1 wrote $(byte "$dir/one.bmp" 28) bits"
"$varnix" convert --depth 7 "$samples/16_green_valley.bmp" "$dir/seven.png" 2>/dev/null; rc=$?
[ $rc = 2 ] || fail "--depth 7: status $rc"
"$varnix" convert --colors 1 "$samples/16_green_valley.bmp" "$dir/c1.png" 2>/dev/null; rc=$?
[ $rc = 2 ] || fail "--colors 1: status $rc"
[ -e "$dir/seven.png" ] || [ -e "$dir/c1.png" ] && fail "output left by a usage error"

if [ -f "$corpus/MANIFEST.tsv" ] && command -v convert >/dev/null; then
  # Palette and gray pictures with partial transparency keep every colour and alpha value in PNG
  # and BMP: ImageMagick's RGBA of the output is the source's. For the two palette files that is
  # also Pillow's (the manifest); for the 16-bit gray one Pillow clips samples instead of scaling.
  rgba() { convert "$1" -depth 8 rgba:- | sha256sum | cut -d' ' -f1; }
  for f in palette-8-tRNS tm3n3p02 i_trns; do
    src="$corpus/png/$f.png"
    want=$(rgba "$src")
    pillow=$(awk -F'\t' -v p="png/$f.png" '$1 == p { print $10 }' "$corpus/MANIFEST.tsv")
    for ext in png bmp; do
      "$varnix" convert "$src" "$dir/$f.$ext" >/dev/null || fail "$f -> $ext"
      [ "$(rgba "$dir/$f.$ext")" = "$want" ] || fail "$f.$ext lost colours or transparency"
      [ "$f" = i_trns ] || [ "$(rgba "$dir/$f.$ext")" = "$pillow" ] || fail "$f.$ext differs from Pillow's RGBA"
    done
    [ "$(byte "$dir/$f.bmp" 28)" = 32 ] || fail "$f.bmp is not 32-bit"
  done
  # Asking for 24 bits drops the alpha on purpose.
  "$varnix" convert --depth 24 "$corpus/png/tm3n3p02.png" "$dir/t24.bmp" >/dev/null || fail "--depth 24"
  [ "$(byte "$dir/t24.bmp" 28)" = 24 ] || fail "--depth 24 wrote $(byte "$dir/t24.bmp" 28) bits"

  # Every orientation turned as Pillow's exif_transpose turns it (within JPEG decoder rounding).
  py=$(for p in python3 /usr/bin/python3; do "$p" -c "import PIL" 2>/dev/null && { echo "$p"; break; }; done)
  if [ -n "$py" ]; then
    for o in 2 3 4 5 6 7 8; do
      "$varnix" convert "$corpus/jpeg/hopper_orientation_$o.jpg" "$dir/h$o.png" >/dev/null || fail "orientation $o"
      "$py" - "$corpus/jpeg/hopper_orientation_$o.jpg" "$dir/h$o.png" <<'PY' || fail "orientation $o: pixels differ from Pillow"
import sys
from PIL import Image, ImageOps
a = ImageOps.exif_transpose(Image.open(sys.argv[1])).convert("RGB")
b = Image.open(sys.argv[2]).convert("RGB")
assert a.size == b.size, (a.size, b.size)
worst = max(max(abs(p - q) for p, q in zip(u, v)) for u, v in zip(a.getdata(), b.getdata()))
assert worst <= 2, worst
PY
    done
  else
    echo "Pillow not found: orientation pixels not compared"
  fi
else
  echo "corpus or ImageMagick not found: corpus conversions skipped"
fi
echo "varnix convert: all cases behave"
