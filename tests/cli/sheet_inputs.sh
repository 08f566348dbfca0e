#!/usr/bin/env bash
# `varnix sheet` over several folders and files: -r takes the subfolders, --files-from reads names
# from a file or standard input, --sort/--reverse are accepted with their words only, and --pages
# writes those pages of a whole run, byte for byte, under the same names.
set -u
varnix=$1
samples=$2
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$dir/a/sub/deeper" "$dir/a/.hidden" "$dir/b" "$dir/out"
cp "$samples"/0[1-4]* "$dir/a/"
cp "$samples"/0[5-6]* "$dir/a/sub/"
cp "$samples"/07* "$dir/a/sub/deeper/"
cp "$samples"/08* "$dir/a/.hidden/"
cp "$samples"/09* "$samples"/10* "$dir/b/"
cd "$dir/out" || fail "cd"
run() { "$varnix" sheet "$@" -q >"$dir/stdout" 2>"$dir/stderr" || fail "sheet $*: $(cat "$dir/stderr")"; }

run "$dir/a" "$dir/b" "$samples/11_"* -o two.jpg
grep -q "of 7 pictures" "$dir/stdout" || fail "two folders and a file: $(cat "$dir/stdout")"
run -r "$dir/a" -o rec.jpg
grep -q "of 7 pictures" "$dir/stdout" || fail "-r: $(cat "$dir/stdout")"
run --recursive "$dir/a" "$dir/b" -o rec.jpg
grep -q "of 9 pictures" "$dir/stdout" || fail "--recursive over two: $(cat "$dir/stdout")"

# Names from a file (blank lines and CRLF endings allowed) and from standard input, with folders.
printf '%s\r\n\n%s\n%s' "$dir/a/01_"* "$dir/b" "$samples/12_"* >"$dir/list.txt"
run --files-from "$dir/list.txt" -o list.jpg
grep -q "of 4 pictures" "$dir/stdout" || fail "--files-from FILE: $(cat "$dir/stdout")"
# Names relative to the current folder: four files and sub/ (its own two pictures), then b/ (two).
(cd "$dir/a" && ls -1 | "$varnix" sheet --files-from - -q -o "$dir/out/stdin.jpg" "$dir/b") >"$dir/stdout" \
  2>"$dir/stderr" || fail "--files-from -: $(cat "$dir/stderr")"
grep -q "of 8 pictures" "$dir/stdout" || fail "--files-from - with a folder: $(cat "$dir/stdout")"

for s in name natural date taken size; do run "$dir/a" --sort $s --reverse -o sort.png --width 200 --height 200; done
"$varnix" sheet "$dir/a" --sort random 2>/dev/null && fail "--sort random accepted"

# Caption templates of two lines, cut in the middle, and heading tokens; an unknown cut is refused.
run "$dir/a" --caption '{index} {name}\n{w} x {h}, {size}, {taken} {camera} {exposure}' --caption-cut middle \
  --heading '{folder}: page {page} of {pages}, {count} pictures, {date}' -o cap.png --width 600 --height 400
"$varnix" info cap.png | grep -q "600 x 400" || fail "--caption page"
"$varnix" sheet "$dir/a" --caption-cut left -o cut.jpg 2>/dev/null && fail "--caption-cut left accepted"

# Pages 2-3 of a 4-page run, with one and three loading threads, are the whole run's pages 2 and 3.
run "$samples" --columns 3 --rows 2 --heading "### of the samples" -o whole.png
grep -q "^wrote 4 pages" "$dir/stdout" || fail "whole run: $(cat "$dir/stdout")"
mkdir part && cd part || fail "mkdir"
for jobs in 1 3; do
  run "$samples" --columns 3 --rows 2 --heading "### of the samples" -o whole.png --pages 2-3 --jobs $jobs
  grep -q "^wrote 2 pages of 12 pictures .*: whole_2.png, whole_3.png$" "$dir/stdout" \
    || fail "--pages 2-3 summary: $(cat "$dir/stdout")"
  cmp -s whole_2.png ../whole_2.png && cmp -s whole_3.png ../whole_3.png || fail "--pages 2-3 (--jobs $jobs) differ"
  [ -e whole.png ] || [ -e whole_4.png ] && fail "pages outside the range written"
  rm -f ./*.png
done
run "$samples" --columns 3 --rows 2 --heading "### of the samples" -o whole.png --pages 4-
cmp -s whole_4.png ../whole_4.png || fail "--pages 4- differs"
cd .. || fail "cd"
for bad in 0-2 3-2 x 2-y; do
  "$varnix" sheet "$samples" --pages $bad -o bad.jpg 2>"$dir/stderr" && fail "--pages $bad accepted"
  grep -q "not a page range" "$dir/stderr" || fail "--pages $bad message: $(cat "$dir/stderr")"
done
"$varnix" sheet "$samples" --pages 1-2 --page 1 2>/dev/null && fail "--pages with --page accepted"
"$varnix" sheet "$samples" --pages 9-10 2>"$dir/stderr" && fail "--pages beyond the last accepted"
grep -q "Page 9 does not exist" "$dir/stderr" || fail "--pages 9-10 message: $(cat "$dir/stderr")"
"$varnix" sheet --files-from "$dir/no-such-list" 2>"$dir/stderr" && fail "missing list accepted"
grep -q "cannot read the list" "$dir/stderr" || fail "missing list message: $(cat "$dir/stderr")"
[ -e bad.jpg ] && fail "a failed run wrote its page"
echo "varnix sheet inputs, sorting and page ranges: all cases behave"
