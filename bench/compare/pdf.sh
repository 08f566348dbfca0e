#!/usr/bin/env bash
# pdf.sh [DIR]: contact sheets of 256 12-MP photographs (made by make-photos.sh when DIR has fewer)
# as one A4 PDF at 300 dpi, 4 x 4 cells per page: varnix sheet --document, ImageMagick montage
# with the same grid, and the JPEG-pages route (varnix sheet to JPEG pages,
# joined by img2pdf, and by Ghostscript). Prints median times, peak memory, sizes and the ratios.
source "$(dirname "$0")/common.sh"
dir=${1:-/tmp/varnix-photos-256}
need imagemagick montage; need img2pdf img2pdf; need ghostscript gs
[ "$(ls "$dir"/*.jpg 2>/dev/null | wc -l)" -ge 256 ] || "$(dirname "$0")/make-photos.sh" "$dir" 256 >/dev/null
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
cores=$(nproc)
n=$(ls "$dir"/*.jpg | wc -l)

measure "varnix sheet --document" "$VARNIX" sheet "$dir" -o "$out/vx.pdf" --document --paper A4 --dpi 300 -q
t_vx=$MEDIAN_WALL
# A4 at 300 dpi is 2480 x 3508 pixels; 4 x 4 tiles of 608 x 865 with 6 around each and 12 around the
# page, captions below. Each photograph is decoded at a reduced size (jpeg:size): at full size 256
# photographs would not fit in memory. Debian's ImageMagick policy forbids writing PDF, so montage
# writes the JPEG pages and img2pdf wraps them without recoding. Its default resource limits (256 MiB
# of memory, 1 GiB of disk cache) may still stop it on 256 photographs: its time is then a failed run.
montage_pdf() {
  rm -f "$out"/mt-*.jpg
  montage -define jpeg:size=1216x1730 -label '%f' -pointsize 40 "$dir"/*.jpg -tile 4x4 -geometry 608x845+6+6 \
    -background white -density 300 -units PixelsPerInch -quality 80 "$out/mt-%02d.jpg" &&
    img2pdf --pagesize A4 "$out"/mt-*.jpg -o "$out/mt.pdf"
}
# The JPEG pages of the same layout, then joined without recoding.
jpeg_pages() { rm -f "$out"/pg*.jpg; "$VARNIX" sheet "$dir" -o "$out/pg.jpg" --paper A4 --dpi 300 -q; }
join_img2pdf() { jpeg_pages && img2pdf --pagesize A4 $(ls -v "$out"/pg*.jpg) -o "$out/i2p.pdf"; }
join_gs() {
  jpeg_pages
  local args=() f
  for f in $(ls -v "$out"/pg*.jpg); do args+=(-c "($f) viewJPEG showpage"); done
  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sPAPERSIZE=a4 -dFIXEDMEDIA -dPDFFitPage \
    -dPassThroughJPEGImages=true --permit-file-read="$out/" -sOutputFile="$out/gs.pdf" \
    viewjpeg.ps "${args[@]}"
}
export -f montage_pdf jpeg_pages join_img2pdf join_gs; export dir out VARNIX
measure "montage (PDF)" bash -c montage_pdf
t_mt=$MEDIAN_WALL
measure "JPEG pages + img2pdf" bash -c join_img2pdf
t_ip=$MEDIAN_WALL
measure "JPEG pages + Ghostscript" bash -c join_gs
t_gs=$MEDIAN_WALL

size() { stat -c %s "$1" 2>/dev/null | awk '{printf "%.1f MB", $1 / 1048576}'; }
echo
echo "$n photographs, $cores cores, $(pdfinfo "$out/vx.pdf" 2>/dev/null | awk '/^Pages:/ {print $2}') pages"
echo "montage / varnix:              $(ratio "$t_mt" "$t_vx")x   (goal >= 20)"
echo "JPEG pages + img2pdf / varnix: $(ratio "$t_ip" "$t_vx")x   (goal >= 2)"
echo "JPEG pages + gs / varnix:      $(ratio "$t_gs" "$t_vx")x"
echo "sizes: varnix $(size "$out/vx.pdf"), montage $(size "$out/mt.pdf"), img2pdf $(size "$out/i2p.pdf"), gs $(size "$out/gs.pdf"), JPEG pages $(du -cb "$out"/pg*.jpg | tail -1 | awk '{printf "%.1f MB", $1 / 1048576}')"
