#!/usr/bin/env bash
# `varnix convert` and `varnix info` with PCX, DCX and TGA: each is written by its extension and
# reads back; info shows the PCX version and coding, the DCX page, TGA's coding and extension
# fields; --index reaches every page of a DCX file (an index past the last gives the last page).
set -u
varnix=$1
samples=$2
corpus=${VARNIX_CORPUS:-$3}
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

src="$samples/16_green_valley.bmp"  # 600 x 400
for ext in pcx dcx tga; do
  "$varnix" convert "$src" "$dir/out.$ext" >/dev/null || fail "bmp -> $ext"
  line=$("$varnix" info "$dir/out.$ext") || fail "$ext does not read back"
  case $ext in
    pcx) want="PaintBrush (PCX), 600 x 400, 24 bit, 1 frame" ;;
    dcx) want="Multipage PCX (DCX), 600 x 400, 24 bit, 1 frame" ;;
    tga) want="Targa Image (TARGA), 600 x 400, 24 bit, 1 frame" ;;
  esac
  case $line in *"$want"*) ;; *) fail "$ext reads back as: $line" ;; esac
done
"$varnix" info "$dir/out.pcx" | grep -q ", version 5, run-length$" || fail "info shows no PCX version and coding"
"$varnix" info "$dir/out.dcx" | grep -q ", page 1 of 1$" || fail "info shows no DCX page"
"$varnix" info "$dir/out.tga" | grep -q ", run-length, aspect ratio 1, gamma 2.2$" || fail "info shows no TGA fields"

# A DCX file of three pages of different sizes, its page table put together here.
le32() {
  local esc
  esc=$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)))
  printf "$esc"
}
sizes=()
n=0
for f in 15_blue_ball.png 17_pine_path.bmp 12_still_water.png; do
  "$varnix" convert "$samples/$f" "$dir/p$n.pcx" >/dev/null || fail "$f -> pcx"
  sizes+=("$("$varnix" info "$dir/p$n.pcx" | sed -n 's/.*), \([0-9]* x [0-9]*\),.*/\1/p')")
  n=$((n + 1))
done
off0=20
off1=$((off0 + $(stat -c %s "$dir/p0.pcx")))
off2=$((off1 + $(stat -c %s "$dir/p1.pcx")))
{ le32 987654321; le32 $off0; le32 $off1; le32 $off2; le32 0; cat "$dir/p0.pcx" "$dir/p1.pcx" "$dir/p2.pcx"; } >"$dir/three.dcx"
"$varnix" info "$dir/three.dcx" | grep -q ", 3 frames,.*, page 1 of 3$" || fail "three pages not counted: $("$varnix" info "$dir/three.dcx")"
for i in 0 1 2 7; do
  page=$((i < 2 ? i : 2))
  "$varnix" convert --index "$i" "$dir/three.dcx" "$dir/page.png" >/dev/null || fail "page $i"
  "$varnix" info "$dir/page.png" | grep -q ", ${sizes[$page]}," || fail "index $i is not page $page (${sizes[$page]})"
done

if [ ! -f "$corpus/MANIFEST.tsv" ]; then
  echo "corpus not found at $corpus (set VARNIX_CORPUS): extension fields of real files not checked"
  exit 0
fi
line=$("$varnix" info "$corpus/tga/ctc24.tga") || fail "info ctc24.tga"
want='run-length, id "Truevision(R) Sample Image", author "Ricky True", image name "TGA Utilities", date 1990-03-24 10:00:00, aspect ratio 1, gamma 2.2'
case $line in *"$want") ;; *) fail "ctc24.tga: $line" ;; esac
echo "PCX, DCX and TGA: all cases behave"
