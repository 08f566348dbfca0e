#!/usr/bin/env bash
# window.sh [DIR]: the window's own path against the command line on the same folder of 12-MP
# photographs (made by make-photos.sh when DIR is missing or empty, COUNT photographs, default 64):
# Fill (supported images only) and PrintToFile through the window's handlers on the offscreen
# platform, with a 1920 x 1080 screen so that the pages are those `varnix sheet` writes by default,
# then `varnix sheet` of the folder. Prints median times, peak memory and the ratio.
source "$(dirname "$0")/common.sh"
count=${COUNT:-64}; dir=${1:-/tmp/varnix-window-photos-$count}
WINDOW=${WINDOW:-$ROOT/build/bin/varnix-window-run}
[ -x "$WINDOW" ] || { echo "missing $WINDOW (build with VARNIX_GUI=ON)" >&2; exit 1; }
[ -n "$(ls "$dir"/*.jpg 2>/dev/null)" ] || "$(dirname "$0")/make-photos.sh" "$dir" "$count" >/dev/null
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
n=$(ls "$dir"/*.jpg | wc -l)
cat > "$out/screen.json" <<JSON
{ "screens": [ { "name": "bench", "x": 0, "y": 0, "width": 1920, "height": 1080,
                 "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1 } ] }
JSON
export QT_QPA_PLATFORM="offscreen:configfile=$out/screen.json"

measure "window Fill + PrintToFile" "$WINDOW" "$dir" "$out/win.jpg"
t_w=$MEDIAN_WALL; m_w=$MEDIAN_RSS_MB
measure "varnix sheet" "$VARNIX" sheet "$dir" -o "$out/vx.jpg"
t_vx=$MEDIAN_WALL; m_vx=$MEDIAN_RSS_MB

echo
echo "$n photographs, $(nproc) cores"
echo "window / varnix sheet:  $(ratio "$t_w" "$t_vx")x   (goal <= 3)"
echo "peak memory window ${m_w} MB, varnix sheet ${m_vx} MB   (goal: window < 600 MB)"
