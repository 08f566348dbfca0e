#!/usr/bin/env bash
# sheet.sh [DIR]: contact sheets of a folder of 12-MP photographs (made by make-photos.sh when DIR is
# missing or empty), 4 x 4 cells on 1920 x 1080 pages with captions and shadows, by varnix, by
# ImageMagick montage, by a libvips pipeline making the same pages (and by the plain libvips thumbnail
# grid, without captions and shadows), and the decode limit (djpeg -scale 1/8 of every photo over all
# cores, writing nothing). Prints median times, peak memory and the ratios.
source "$(dirname "$0")/common.sh"
dir=${1:-/tmp/varnix-photos}
need imagemagick montage; need libvips-tools vipsthumbnail; need libjpeg-turbo-progs djpeg
[ -n "$(ls "$dir"/*.jpg 2>/dev/null)" ] || "$(dirname "$0")/make-photos.sh" "$dir" 64 >/dev/null
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
cores=$(nproc)
n=$(ls "$dir"/*.jpg | wc -l)

measure "varnix sheet" "$VARNIX" sheet "$dir" -o "$out/vx.jpg"
t_vx=$MEDIAN_WALL; m_vx=$MEDIAN_RSS_MB
# The same pages: 4 x 4 cells on 1920 x 1080 (tiles of 469 x 227 plus 3 around each, 8 more around the
# page), the file name below each picture, a soft shadow, white, quality 80.
montage_pages() {
  montage -label '%f' -pointsize 20 "$dir"/*.jpg -tile 4x4 -geometry 469x227+3+3 -shadow -background white \
    miff:- | /usr/bin/convert - -bordercolor white -border 8 -quality 80 "$out/mt.jpg"
}
export -f montage_pages; export dir out
measure "montage" bash -c montage_pages
t_mt=$MEDIAN_WALL; m_mt=$MEDIAN_RSS_MB
# Thumbnails at the size varnix draws them (shrink-on-load) and their captions over all cores, then per
# page (pages at once): the grid of pictures and of captions, a blurred mask of the pictures moved 3 right
# and down as the shadow, the pictures over it and the captions over that.
vips_pipeline() {
  local th="$out/th" pg="$out/pg" files i p
  rm -rf "$th" "$pg"; mkdir -p "$th" "$pg"
  ls "$dir"/*.jpg | xargs -P "$cores" -I{} sh -c \
    'n=$(basename "$1"); vipsthumbnail "$1" --size 448x204 -o "$2/%s.v" &&
     vips text "$2/${n%.*}.c.v" "$n" --font "sans 20" --dpi 72' sh {} "$th"
  vips black "$pg/zero.v" 1920 1080
  mapfile -t files < <(ls "$th"/*.v | grep -v '\.c\.v$')
  vips_page() {
    local p=$1 b="$pg/p$1" imgs=() caps=() f; shift
    for f in "$@"; do imgs+=("$f"); caps+=("${f%.v}.c.v"); done
    vips arrayjoin "${imgs[*]}" "$b.i.v" --across 4 --hspacing 475 --vspacing 265 --halign centre --background 0
    vips arrayjoin "${caps[*]}" "$b.c.v" --across 4 --hspacing 475 --vspacing 265 --halign centre --background 0
    vips embed "$b.i.v" "$b.ie.v" 12 12 1920 1080
    vips embed "$b.c.v" "$b.ce.v" 12 236 1920 1080
    vips relational_const "$b.ie.v" "$b.m3.v" more 0
    vips bandbool "$b.m3.v" "$b.m.v" or
    vips gaussblur "$b.m.v" "$b.b.v" 3
    vips embed "$b.b.v" "$b.bs.v" 3 3 1920 1080
    vips linear "$b.bs.v" "$b.s.v" " -0.6" 255 --uchar
    vips ifthenelse "$b.m.v" "$b.ie.v" "$b.s.v" "$b.pg.v"
    vips ifthenelse "$b.ce.v" "$pg/zero.v" "$b.pg.v" "$out/vips_$p.jpg[Q=80]" --blend
  }
  for ((i = 0, p = 0; i < ${#files[@]}; i += 16, p++)); do vips_page "$p" "${files[@]:i:16}" & done
  wait
}
# The pipeline as often written, without captions and shadows: thumbnails, then one grid per page on
# the white page. Its startup per command is smaller than the full pipeline's, so it is the stricter goal.
vips_grid() {
  local th="$out/tg" files i p
  rm -rf "$th"; mkdir -p "$th"
  ls "$dir"/*.jpg | xargs -P "$cores" -I{} vipsthumbnail {} --size 448x204 -o "$th/%s.v"
  files=("$th"/*.v)
  for ((i = 0, p = 0; i < ${#files[@]}; i += 16, p++)); do
    vips arrayjoin "${files[*]:i:16}" "$out/grid_$p.jpg[Q=80]" --across 4 --hspacing 475 --vspacing 265 \
      --halign centre --background 255 &
  done
  wait
}
export -f vips_pipeline vips_grid; export dir out cores
measure "libvips pipeline" bash -c vips_pipeline
t_vp=$MEDIAN_WALL; m_vp=$MEDIAN_RSS_MB
measure "libvips grid only" bash -c vips_grid
t_vg=$MEDIAN_WALL
measure "decode limit (djpeg 1/8)" bash -c "ls '$dir'/*.jpg | xargs -P $cores -I{} djpeg -scale 1/8 -outfile /dev/null {}"
t_dl=$MEDIAN_WALL

echo
echo "$n photographs, $cores cores"
echo "montage / varnix:          $(ratio "$t_mt" "$t_vx")x   (goal >= 20)"
echo "libvips / varnix:          $(ratio "$t_vp" "$t_vx")x   (the same pages)"
echo "libvips grid only / varnix: $(ratio "$t_vg" "$t_vx")x   (goal >= 1.5)"
echo "varnix / decode limit:     $(ratio "$t_vx" "$t_dl")x   (goal <= 2)"
echo "peak memory varnix ${m_vx} MB, montage ${m_mt} MB, libvips ${m_vp} MB   (goal: varnix < 200 MB)"
