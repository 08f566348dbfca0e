#!/usr/bin/env bash
# dicom.sh [FILE]: a 512 x 512 x 100-frame uncompressed 16-bit DICOM series. Decoding its last frame
# (varnix convert --index 99 against dcm2pnm --frame 100, both with the frame's min-max window),
# and every frame (varnix convert for each index against one dcm2pnm --all-frames).
source "$(dirname "$0")/common.sh"
dcm=${1:-/tmp/varnix-photos/series_100.dcm}
need dcmtk dcm2pnm
if [ ! -f "$dcm" ]; then
  mkdir -p "$(dirname "$dcm")"
  python3 - "$dcm" <<'PY'
import struct, sys, random
random.seed(7)
def el(g, e, vr, v):
    if len(v) % 2: v += b' ' if vr not in ('OB', 'OW', 'UI') else b'\0'
    if vr in ('OB', 'OW', 'SQ', 'UN', 'UT'):
        return struct.pack('<HH2sHI', g, e, vr.encode(), 0, len(v)) + v
    return struct.pack('<HH2sH', g, e, vr.encode(), len(v)) + v
rows = cols = 512
frames = 100
meta = el(2, 0x10, 'UI', b'1.2.840.10008.1.2.1')
body = el(0x28, 2, 'US', struct.pack('<H', 1)) + el(0x28, 4, 'CS', b'MONOCHROME2') + el(0x28, 8, 'IS', b'100')
body += el(0x28, 0x10, 'US', struct.pack('<H', rows)) + el(0x28, 0x11, 'US', struct.pack('<H', cols))
body += el(0x28, 0x100, 'US', struct.pack('<H', 16)) + el(0x28, 0x101, 'US', struct.pack('<H', 12))
body += el(0x28, 0x102, 'US', struct.pack('<H', 11)) + el(0x28, 0x103, 'US', struct.pack('<H', 0))
row = bytes(struct.pack('<%dH' % cols, *[(x * 8 + random.randrange(64)) & 0xFFF for x in range(cols)]))
pixels = row * (rows * frames)
with open(sys.argv[1], 'wb') as f:
    f.write(b'\0' * 128 + b'DICM' + meta + body)
    f.write(struct.pack('<HH2sHI', 0x7FE0, 0x10, b'OW', 0, len(pixels)))
    f.write(pixels)
PY
fi
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
measure "varnix convert --index 99" "$VARNIX" convert --index 99 "$dcm" "$out/a.pgm"; a=$MEDIAN_WALL
measure "dcm2pnm --frame 100" dcm2pnm +Wm --frame 100 "$dcm" "$out/b.pgm"; b=$MEDIAN_WALL
echo "last frame, varnix / dcmtk: $(ratio "$a" "$b")x"
measure "varnix, 100 conversions" bash -c 'for ((i = 0; i < 100; i++)); do "$0" convert --index "$i" "$1" "$2/f$i.pgm" || exit 1; done' "$VARNIX" "$dcm" "$out"
a=$MEDIAN_WALL
measure "dcm2pnm --all-frames" dcm2pnm +Wm --all-frames "$dcm" "$out/c.pgm"; b=$MEDIAN_WALL
echo "every frame, varnix / dcmtk: $(ratio "$a" "$b")x"
