#!/usr/bin/env bash
# `varnix sheet`: the default run writes the numbered 1920 x 1080 JPEG pages in the current folder
# and ends with a summary line; options reach the composer (format by extension, page size, one
# chosen page, --all-files); the progress bar appears only on a terminal; bad arguments exit
# non-zero with a message and write nothing.
set -u
varnix=$1
samples=$2
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir "$dir/pics" "$dir/out"
cp "$samples"/* "$dir/pics/"
echo "not a picture" >"$dir/pics/notes.txt"
cd "$dir/out" || fail "cd"

# Defaults: 21 pictures (the damaged one drawn with its failure picture) on two pages.
"$varnix" sheet "$dir/pics" >"$dir/stdout" 2>"$dir/stderr" || fail "default run: $(cat "$dir/stderr")"
grep -q "^wrote 2 pages of 21 pictures (1920 x 1080, JPEG Image) in .* s: ContactSheet.jpg, ContactSheet_2.jpg$" \
  "$dir/stdout" || fail "summary line: $(cat "$dir/stdout")"
[ -e ContactSheet_3.jpg ] && fail "a third page"
for f in ContactSheet.jpg ContactSheet_2.jpg; do
  "$varnix" info "$f" | grep -q "JPEG.*1920 x 1080" || fail "$f is not a 1920 x 1080 JPEG"
done
grep -q "21_damaged.jpg: could not be read" "$dir/stderr" || fail "no word about the unreadable file"
grep -q $'\r' "$dir/stderr" && fail "progress bar written to a file"

# Options: PNG by extension, page size, only page 2 under the given name, every file of the folder.
"$varnix" sheet "$dir/pics" -o p.png --width 800 --height 600 --columns 3 --rows 2 --page 2 --heading "S ###" \
  --background "#102030" --no-shadow --cell-border --no-auto-orient >"$dir/stdout" 2>/dev/null || fail "options run"
grep -q "^wrote 1 page of 6 pictures (800 x 600, Portable Network Graphics) .*: p.png$" "$dir/stdout" \
  || fail "page 2 summary: $(cat "$dir/stdout")"
"$varnix" info p.png | grep -q "800 x 600" || fail "p.png is not 800 x 600"
[ -e p_2.png ] && fail "numbered file for a chosen page"
"$varnix" sheet "$dir/pics" -o all.jpg --all-files >"$dir/stdout" 2>/dev/null || fail "--all-files run"
grep -q "of 22 pictures" "$dir/stdout" || fail "--all-files takes every file: $(cat "$dir/stdout")"

# Targets that are not regular files get the page written into them, never a replacement: standard
# output (the summary moves to stderr) and a FIFO behind a link (both stay what they are). Standard
# output is named by a link of our own to what /dev/stdout points to, so that a fault here can only
# ever replace that link. The extra open of the FIFO releases the reader should the run fail early.
ln -s /proc/self/fd/1 "$dir/to-stdout" || fail "ln"
"$varnix" sheet "$dir/pics" --page 1 -q -o "$dir/to-stdout" 2>"$dir/stderr" | cat >"$dir/piped.jpg"
"$varnix" info "$dir/piped.jpg" | grep -q "JPEG.*1920 x 1080" || fail "-o stdout: $(cat "$dir/stderr")"
[ "$(tail -c 2 "$dir/piped.jpg" | od -An -tx1 | tr -d ' ')" = ffd9 ] || fail "-o stdout: more than the JPEG"
grep -q "^wrote 1 page of 16 pictures" "$dir/stderr" || fail "-o stdout summary: $(cat "$dir/stderr")"
[ -L "$dir/to-stdout" ] || fail "-o stdout replaced the link"
mkfifo "$dir/fifo" && ln -s "$dir/fifo" link.jpg || fail "mkfifo"
cat "$dir/fifo" >"$dir/fromfifo.jpg" &
"$varnix" sheet "$dir/pics" --page 1 -o link.jpg >/dev/null 2>"$dir/stderr"; rc=$?
: 3<>"$dir/fifo"
wait
[ $rc = 0 ] || fail "link to a FIFO: $(cat "$dir/stderr")"
[ -p "$dir/fifo" ] && [ -L link.jpg ] || fail "the FIFO or the link was replaced"
"$varnix" info "$dir/fromfifo.jpg" | grep -q "JPEG.*1920 x 1080" || fail "nothing came through the FIFO"
rm -f link.jpg

# Errors: a page beyond the last, a colour that is none, a grid without cells.
rm -f ./*.jpg ./*.png
"$varnix" sheet "$dir/pics" --page 3 2>"$dir/stderr" && fail "page 3 of 2 accepted"
grep -q "Page 3 does not exist" "$dir/stderr" || fail "page 3 message: $(cat "$dir/stderr")"
"$varnix" sheet "$dir/pics" --background mauve 2>"$dir/stderr" && fail "unknown colour accepted"
grep -q "mauve: not a colour" "$dir/stderr" || fail "colour message"
"$varnix" sheet "$dir/pics" --columns 0 2>/dev/null && fail "0 columns accepted"
[ -n "$(ls)" ] && fail "files left by failed runs: $(ls)"

# On a terminal the progress bar is drawn (and cleared before the summary).
if command -v script >/dev/null; then
  script -qec "'$varnix' sheet '$dir/pics' -o tty.jpg" /dev/null >"$dir/tty" 2>&1 || fail "run on a terminal"
  grep -q "varnix sheet: \[#" "$dir/tty" || fail "no progress bar on a terminal"
  "$varnix" sheet "$dir/pics" -o q.jpg -q >/dev/null 2>&1 || fail "--quiet run"
fi
echo "varnix sheet: all cases behave"
