#!/usr/bin/env bash
# `varnix sheet --document`: one PDF or PostScript document with a page per sheet, laid out on the
# paper at the resolution asked for. The PDF passes qpdf's check, pdfinfo shows its pages, paper and
# texts, and poppler and Ghostscript render each page at the document's resolution to exactly the
# pixels of the JPEG page that the same layout writes (the document holds that JPEG data);
# Ghostscript renders the PostScript alike. A run that fails
# leaves the file that was there alone. Skips the checks whose tools are missing.
set -u
varnix=$1
samples=$2
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }

mkdir "$dir/Summer 2026"
cp "$samples"/0[1-9]_*.jpg "$samples"/1[0-2]_*.jpg "$dir/Summer 2026/"
folder="$dir/Summer 2026"
# 11 pictures, 3 x 2 cells: two pages.
common=(--columns 3 --rows 2 --dpi 50 -q)

"$varnix" sheet "$folder" -o "$dir/s.pdf" --document "${common[@]}" >"$dir/out" || fail "pdf document: $(cat "$dir/out")"
grep -q "wrote 2 pages" "$dir/out" || fail "summary: $(cat "$dir/out")"
[ "$(head -c 5 "$dir/s.pdf")" = "%PDF-" ] || fail "not a PDF"
# The same sheets as JPEG pages of A4 at 50 dpi (413 x 585 pixels), for the pixel comparison.
"$varnix" sheet "$folder" -o "$dir/ref.jpg" --paper A4 "${common[@]}" >/dev/null || fail "jpeg pages"
[ -s "$dir/ref.jpg" ] && [ -s "$dir/ref_2.jpg" ] || fail "jpeg pages missing: $(ls "$dir")"

if have qpdf; then
  qpdf --check "$dir/s.pdf" >"$dir/check" 2>&1 || fail "qpdf: $(cat "$dir/check")"
  grep -qi warning "$dir/check" && fail "qpdf warns: $(cat "$dir/check")"
fi
if have pdfinfo; then
  pdfinfo "$dir/s.pdf" >"$dir/info" || fail "pdfinfo"
  grep -q "^Pages: *2$" "$dir/info" || fail "pages: $(cat "$dir/info")"
  grep -q "^Page size: *595 x 842 pts (A4)" "$dir/info" || fail "paper: $(cat "$dir/info")"
  grep -q "^Title: *Summer 2026$" "$dir/info" || fail "title: $(cat "$dir/info")"
  grep -q "^Creator: *Varnix$" "$dir/info" || fail "creator: $(cat "$dir/info")"
fi
# Pages are JPEG data: the document's page holds DCT data at the page's pixel size.
grep -aq "/DCTDecode" "$dir/s.pdf" || fail "pages not stored as JPEG"
grep -aq "/Width 413" "$dir/s.pdf" && grep -aq "/Height 585" "$dir/s.pdf" || fail "page image not 413 x 585"

# Pixels: a rendering equals the reference page exactly.
same() { # rendering reference what
  local n
  n=$(compare -metric AE "$1" "$2" null: 2>&1)
  [ "$n" = 0 ] || fail "$3: rendering differs from the composed page in ${n} pixels"
}
if have pdftoppm && have compare; then
  # Poppler smooths an image drawn at less than four times its size: render at 200 dpi and take
  # the centre of every 4 x 4 block (413.2 pixels across, poppler rounds the width up).
  pdftoppm -r 200 -png "$dir/s.pdf" "$dir/r" || fail "pdftoppm"
  for n in 1 2; do
    convert "$dir/r-$n.png" -define sample:offset=50 -sample '413x585!' "$dir/r$n.png"
  done
  same "$dir/r1.png" "$dir/ref.jpg" "pdf page 1"
  same "$dir/r2.png" "$dir/ref_2.jpg" "pdf page 2"
fi
if have gs && have compare; then
  gs -dSAFER -dBATCH -dNOPAUSE -q -sDEVICE=png16m -r50 -sOutputFile="$dir/pg%d.png" "$dir/s.pdf" || fail "gs pdf"
  [ "$(identify -format %wx%h "$dir/pg1.png")" = 413x585 ] || fail "gs pdf size $(identify -format %wx%h "$dir/pg1.png")"
  same "$dir/pg1.png" "$dir/ref.jpg" "pdf page 1 in gs"
  same "$dir/pg2.png" "$dir/ref_2.jpg" "pdf page 2 in gs"
fi

# PostScript on Letter turned sideways: 792 x 612 points, 550 x 425 pixels at 50 dpi.
"$varnix" sheet "$folder" -o "$dir/s.ps" --document --paper letter --landscape "${common[@]}" >/dev/null || fail "ps document"
grep -aq "^%%Pages: 2 " "$dir/s.ps" || fail "ps page count"
grep -aq "^%%BoundingBox: 0 0 791 611" "$dir/s.ps" || fail "ps bounding box"
grep -aq "^%%Title: Summer 2026" "$dir/s.ps" || fail "ps title"
if have gs && have compare; then
  "$varnix" sheet "$folder" -o "$dir/l.jpg" --paper letter --landscape "${common[@]}" >/dev/null || fail "letter pages"
  gs -dSAFER -dBATCH -dNOPAUSE -q -dFIXEDMEDIA -dDEVICEWIDTHPOINTS=792 -dDEVICEHEIGHTPOINTS=612 -sDEVICE=png16m -r50 \
    -sOutputFile="$dir/g%d.png" "$dir/s.ps" || fail "gs"
  [ "$(identify -format %wx%h "$dir/g1.png")" = 550x425 ] || fail "ps rendered size"
  same "$dir/g1.png" "$dir/l.jpg" "ps page 1"
  same "$dir/g2.png" "$dir/l_2.jpg" "ps page 2"
fi

# Refusals: a document under another format's name, an unknown paper; a failing run (a page that
# does not exist) keeps the old file and leaves nothing beside it.
"$varnix" sheet "$folder" -o "$dir/s.jpg" --document -q 2>"$dir/err" && fail "document as jpg accepted"
grep -q "PDF or PostScript" "$dir/err" || fail "message: $(cat "$dir/err")"
"$varnix" sheet "$folder" -o "$dir/x.pdf" --paper A9 -q 2>"$dir/err" && fail "paper A9 accepted"
grep -q "unknown paper" "$dir/err" || fail "paper message: $(cat "$dir/err")"
mkdir "$dir/keep" && echo old >"$dir/keep/k.pdf"
"$varnix" sheet "$folder" -o "$dir/keep/k.pdf" --document --page 9 "${common[@]}" 2>/dev/null && fail "page 9 accepted"
[ "$(cat "$dir/keep/k.pdf")" = old ] || fail "failed run changed the document"
[ "$(ls "$dir/keep")" = k.pdf ] || fail "stray files: $(ls "$dir/keep")"
echo "sheet documents ok"
