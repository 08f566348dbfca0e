#!/usr/bin/env bash
# `varnix sheet --index`: a CSV or JSON list of every cell written (page, page file, cell rectangle,
# file), parsed back; each cell's rectangle holds its picture (headed pages move the grid down).
set -u
varnix=$1
samples=$2
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
command -v python3 >/dev/null || { echo "python3 missing: skipped"; exit 0; }
cd "$dir" || fail "cd"

"$varnix" sheet "$samples" -q -o s.png --width 640 --height 480 --columns 3 --rows 2 --heading "###" \
  --no-shadow --index cells.json >/dev/null 2>&1 || fail "--index json run"
"$varnix" sheet "$samples" -q -o t.png --width 640 --height 480 --columns 3 --rows 2 --heading "###" \
  --no-shadow --pages 2-3 --index cells.csv >/dev/null 2>&1 || fail "--index csv run"
python3 - "$samples" <<'PY' || fail "index contents"
import csv, json, os, sys
cells = json.load(open("cells.json"))
names = sorted(n for n in os.listdir(sys.argv[1]))
assert [os.path.basename(c["file"]) for c in cells] == names, "files out of order"
assert [c["page"] for c in cells] == [i // 6 + 1 for i in range(len(names))], "pages"
assert cells[0]["page_file"] == "s.png" and cells[6]["page_file"] == "s_2.png", "page files"
# The heading takes room on later pages only: the grid starts lower there.
assert cells[6]["y"] > cells[0]["y"], "grid of a headed page"
for c in cells:
    assert 0 <= c["x"] and c["x"] + c["width"] <= 640 and 0 <= c["y"] and c["y"] + c["height"] <= 480, c
rows = list(csv.DictReader(open("cells.csv")))
assert [r["page"] for r in rows] == ["2"] * 6 + ["3"] * 6, "csv pages"
assert [r["page_file"] for r in rows] == ["t_2.png"] * 6 + ["t_3.png"] * 6, "csv page files"
for r, c in zip(rows, cells[6:18]):
    assert (int(r["x"]), int(r["y"]), int(r["width"]), int(r["height"])) == (c["x"], c["y"], c["width"], c["height"])
try:
    from PIL import Image
except ImportError:
    sys.exit(0)
# Each cell holds its picture: something not white a little above the cell's middle, and the
# cell's outer corners are page.
for c in cells:
    im = Image.open(c["page_file"]).convert("RGB")
    cx, cy = c["x"] + c["width"] // 2, c["y"] + c["height"] // 3
    assert im.getpixel((cx, cy)) != (255, 255, 255), ("no picture in", c)
    assert im.getpixel((c["x"], c["y"])) == (255, 255, 255), ("picture outside", c)
PY
"$varnix" sheet "$samples" -q --index "$dir/no/such/dir/i.csv" -o u.jpg 2>"$dir/stderr" && fail "unwritable index accepted"
grep -q "cannot write the index" "$dir/stderr" || fail "index error: $(cat "$dir/stderr")"
echo "varnix sheet --index: all cases behave"
