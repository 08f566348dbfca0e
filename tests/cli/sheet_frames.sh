#!/usr/bin/env bash
# `varnix sheet --frames`: each page of a TIFF and each frame of a GIF gets a cell of its own,
# in file order, showing that page; without it a file is one cell.
set -u
varnix=$1
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
command -v convert >/dev/null && command -v python3 >/dev/null || { echo "convert or python3 missing: skipped"; exit 0; }
mkdir "$dir/pics" && cd "$dir" || fail "mkdir"
convert -size 40x30 xc:red xc:lime xc:blue pics/a.tif && convert -size 40x30 xc:yellow xc:cyan -loop 0 pics/b.gif \
  || fail "convert"
"$varnix" sheet pics --frames -q --no-shadow --no-captions -o f.png --width 800 --height 400 --index f.csv \
  >/dev/null 2>"$dir/stderr" || fail "--frames run: $(cat "$dir/stderr")"
"$varnix" sheet pics -q -o one.png --width 800 --height 400 --index one.csv >/dev/null 2>&1 || fail "plain run"
python3 - <<'PY' || fail "cells"
import csv
rows = list(csv.DictReader(open("f.csv")))
files = [r["file"].split("/")[-1] for r in rows]
assert files == ["a.tif::0", "a.tif::1", "a.tif::2", "b.gif::0", "b.gif::1"], files
assert len(list(csv.DictReader(open("one.csv")))) == 2
try:
    from PIL import Image
except ImportError:
    raise SystemExit(0)
im = Image.open("f.png").convert("RGB")
want = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255)]
for r, colour in zip(rows, want):
    px = im.getpixel((int(r["x"]) + int(r["width"]) // 2, int(r["y"]) + int(r["height"]) // 2))
    assert all(abs(a - b) < 8 for a, b in zip(px, colour)), (r["file"], px, colour)
PY
echo "varnix sheet --frames: all cases behave"
