#!/usr/bin/env bash
# `varnix convert` and `varnix info` with icons, cursors, any-maps and WBMP: each is written by its
# extension and reads back; info shows icon sizes and depths, the hot spot and the maximum value;
# --index reaches every image of an icon file and refuses one past the last.
set -u
varnix=$1
samples=$2
corpus=${VARNIX_CORPUS:-$3}
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

src="$samples/16_green_valley.bmp"  # 600 x 400
for ext in ppm pgm pbm pxm wbmp ico; do
  "$varnix" convert "$src" "$dir/out.$ext" >/dev/null || fail "bmp -> $ext"
  line=$("$varnix" info "$dir/out.$ext") || fail "$ext does not read back"
  case $ext in
    ico) want="Windows Icon (ICO), 256 x 171" ;;
    wbmp) want="Wireless Bitmap (WBMP), 600 x 400" ;;
    *) want="Portable Pixmap (PXM), 600 x 400" ;;
  esac
  case $line in *"$want"*) ;; *) fail "$ext reads back as: $line" ;; esac
done
"$varnix" info "$dir/out.pgm" | grep -q "maxval 255" || fail "info shows no maximum value"
"$varnix" info "$dir/out.ico" | grep -q "images: 256 x 171 8 bit" || fail "info shows no icon images"

if [ ! -f "$corpus/MANIFEST.tsv" ]; then
  echo "corpus not found at $corpus (set VARNIX_CORPUS): icon indexes not checked"
  exit 0
fi
"$varnix" info "$corpus/cur/hand.cur" | grep -q "hot spot 15, 15" || fail "info shows no hot spot"
for f in ico/colors.ico ico/pillow.ico ico/joypad.ico; do
  line=$("$varnix" info "$corpus/$f") || fail "info $f"
  count=$(echo "$line" | sed -n 's/.*, \([0-9]*\) frames,.*/\1/p')
  [ -n "$count" ] || fail "no frame count for $f: $line"
  sizes=$(echo "$line" | sed 's/.*images: //; s/, PNG image//' | tr ',' '\n' | sed 's/^ *//; s/ [0-9]* bit$//')
  [ "$(echo "$sizes" | wc -l)" -eq "$count" ] || fail "$f: $count frames but sizes: $sizes"
  for ((i = 0; i < count; i++)); do
    "$varnix" convert --index "$i" "$corpus/$f" "$dir/img.png" >/dev/null || fail "$f image $i"
    want=$(echo "$sizes" | sed -n "$((i + 1))p")
    "$varnix" info "$dir/img.png" | grep -q ", $want," || fail "$f image $i is not $want"
  done
  rm -f "$dir/past.png"
  "$varnix" convert --index "$count" "$corpus/$f" "$dir/past.png" 2>/dev/null && fail "$f: index $count accepted"
  [ -e "$dir/past.png" ] && fail "$f: output left for index $count"
done
echo "icons, any-maps and WBMP: all cases behave"
