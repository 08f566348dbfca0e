#!/usr/bin/env bash
# `varnix info --json`: one JSON object per line and file, valid JSON even for names that are not
# UTF-8, with the facts of the text line and an error text for files that cannot be read (exit 1).
set -u
varnix=$1
samples=$2
corpus=${VARNIX_CORPUS:-$3}
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
command -v python3 >/dev/null || { echo "python3 not found: skipped"; exit 0; }

cp "$samples/01_alpine_morning.jpg" "$dir/$(printf 'caf\xe9 "q".jpg')"
files=("$samples/16_green_valley.bmp" "$dir"/caf* "$dir/missing.png")
[ -f "$corpus/jpeg/hopper_orientation_6.jpg" ] && files+=("$corpus/jpeg/hopper_orientation_6.jpg")
"$varnix" info --json "${files[@]}" >"$dir/out" 2>"$dir/err"; rc=$?
[ $rc -eq 1 ] || fail "exit status $rc with a missing file, not 1"
[ -s "$dir/err" ] && fail "JSON mode wrote to standard error: $(cat "$dir/err")"
python3 - "$dir/out" "${#files[@]}" <<'PY' || fail "JSON output: $(cat "$dir/out")"
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert len(lines) == int(sys.argv[2]), lines
objs = [json.loads(l) for l in lines]
bmp, odd, missing = objs[0], objs[1], objs[2]
assert bmp["width"] == 600 and bmp["height"] == 400 and bmp["frames"] == 1, bmp
assert bmp["format"].startswith("Windows Bitmap") and bmp["depth"] == 24 and len(bmp["dpi"]) == 2, bmp
assert odd["file"].endswith('caf\u00e9 "q".jpg') and odd["width"] == 640, odd
assert "error" in missing and "width" not in missing, missing
if len(objs) > 3:
    assert objs[3]["orientation"] == 6, objs[3]
PY
echo "varnix info --json: valid objects"
