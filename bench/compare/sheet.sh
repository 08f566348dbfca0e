#!/usr/bin/env bash
# sheet.sh [DIR]: contact sheets of a folder of 12-MP photographs (made by make-photos.sh when DIR is
# missing or empty), 4 x 4 cells on 1920 x 1080 pages with captions and shadows, by varnix, by
# ImageMagick montage, by a libvips pipeline, and the decode limit (djpeg -scale 1/8 of every photo
# over all cores, writing nothing). Prints median times, peak memory and the ratios.
source "$(dirname "$0")/common.sh"
dir=${1:-/tmp/varnix-photos}
need imagemagick montage; need libvips-tools vipsthumbnail; need libjpeg-turbo-progs djpeg
[ -n "$(ls "$dir"/*.jpg 2>/dev/null)" ] || "$(dirname "$0")/make-photos.sh" "$dir" 64 >/dev/null
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
cores=$(nproc)
n=$(ls "$dir"/*.jpg | wc -l)

measure "varnix sheet" "$VARNIX" sheet "$dir" -o "$out/vx.jpg"
t_vx=$MEDIAN_WALL; m_vx=$MEDIAN_RSS_MB
# Cell of a 1920 x 1080 page with 4 x 4 cells, margins 12 and spacing 6: 469 x 259 (caption below).
measure "montage" montage "$dir"/*.jpg -tile 4x4 -geometry 460x232+6+6 -label '%f' -shadow \
  -background white -quality 80 "$out/mt.jpg"
t_mt=$MEDIAN_WALL; m_mt=$MEDIAN_RSS_MB
vips_pipeline() {
  mkdir -p "$out/th"
  ls "$dir"/*.jpg | xargs -P "$cores" -I{} vipsthumbnail {} --size 460x232 -o "$out/th/%s.png"
  local files=("$out"/th/*.png) p=0 i
  for ((i = 0; i < ${#files[@]}; i += 16)); do
    vips arrayjoin "${files[*]:i:16}" "$out/vips_$p.jpg[Q=80]" --across 4 --shim 6 --background 255 \
      --hspacing 475 --vspacing 265
    p=$((p + 1))
  done
}
export -f vips_pipeline; export dir out cores
measure "libvips pipeline" bash -c vips_pipeline
t_vp=$MEDIAN_WALL; m_vp=$MEDIAN_RSS_MB
measure "decode limit (djpeg 1/8)" bash -c "ls '$dir'/*.jpg | xargs -P $cores -I{} djpeg -scale 1/8 -outfile /dev/null {}"
t_dl=$MEDIAN_WALL

echo
echo "$n photographs, $cores cores"
echo "montage / varnix:          $(ratio "$t_mt" "$t_vx")x   (goal >= 20)"
echo "libvips / varnix:          $(ratio "$t_vp" "$t_vx")x   (goal >= 1.5)"
echo "varnix / decode limit:     $(ratio "$t_vx" "$t_dl")x   (goal <= 2)"
echo "peak memory varnix ${m_vx} MB, montage ${m_mt} MB, libvips ${m_vp} MB   (goal: varnix < 200 MB)"
