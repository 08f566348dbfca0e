#!/usr/bin/env bash
# `varnix convert`: a good conversion writes a file that reads back with the same size; a failed one
# exits non-zero with a message and leaves no output behind; --help and --version answer.
set -u
varnix=$1
samples=$2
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

# Document formats have no writer: a clear refusal and no file, never JPEG bytes under their name.
for ext in pdf ps; do
  "$varnix" convert "$samples/16_green_valley.bmp" "$dir/out.$ext" 2>"$dir/err" && fail "$ext written"
  grep -q "writing .* files is not supported" "$dir/err" || fail "$ext message: $(cat "$dir/err")"
  [ -e "$dir/out.$ext" ] && fail "output left for $ext"
done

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
echo "varnix convert: all cases behave"
