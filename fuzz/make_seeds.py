#!/usr/bin/env python3
"""Writes the seed inputs of the loader fuzz harness into fuzz/corpus/: a few small bitmap files,
one per header kind and pixel layout the reader decodes."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def bmp(name, header_size, width, height, bits, compression=0, palette=(), masks=(), pixels=b"", clr_used=None):
    """One file: file header, info header (masks inside it from 52 bytes on), palette, pixels."""
    if header_size == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, bits)
        pal = b"".join(struct.pack("<BBB", b, g, r) for r, g, b in palette)
        extra = b""
    else:
        used = len(palette) if clr_used is None else clr_used
        info = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, bits, compression, len(pixels),
                           2835, 2835, used, 0)
        mask_bytes = b"".join(struct.pack("<I", m) for m in masks)
        if header_size >= 52:
            info += mask_bytes
            extra = b""
        else:
            extra = mask_bytes
        info = info.ljust(header_size, b"\0")[:header_size]
        pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    off = 14 + len(info) + len(extra) + len(pal)
    data = info + extra + pal + pixels
    head = struct.pack("<2sIHHI", b"BM", 14 + len(data), 0, 0, off)
    with open(os.path.join(HERE, "corpus", name), "wb") as f:
        f.write(head + data)


def rows(width, height, bpp, value):
    """Uncompressed rows padded to 32 bits; value(x, y) gives the bytes of a pixel (y in file order)."""
    out = b""
    for y in range(height):
        row = b"".join(value(x, y) for x in range(width))
        out += row.ljust((len(row) + 3) // 4 * 4, b"\0")
    return out


def main():
    os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
    four = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]
    # OS/2 1.x core header, 1 bit.
    bmp("core1.bmp", 12, 9, 3, 1, palette=[(0, 0, 0), (255, 255, 255)],
        pixels=rows(2, 3, 8, lambda x, y: bytes([0xA5 ^ (y * 0x11)])))
    # Windows 3 header, 1 bit, top-down, white-black palette.
    bmp("info1td.bmp", 40, 6, -4, 1, palette=[(255, 255, 255), (0, 0, 0)],
        pixels=rows(1, 4, 8, lambda x, y: bytes([0x3C >> y])))
    # RLE4: run, literal, delta, end of line, end of bitmap.
    bmp("rle4.bmp", 40, 8, 3, 4, compression=2, palette=four,
        pixels=bytes([3, 0x12, 0, 3, 0x30, 0x10, 0, 0, 0, 2, 2, 1, 2, 0x33, 0, 1]))
    # RLE8 under an OS/2 2.x header.
    bmp("os2v2rle8.bmp", 64, 6, 3, 8, compression=1, palette=four,
        pixels=bytes([2, 1, 0, 3, 2, 3, 1, 0, 0, 0, 6, 3, 0, 0, 1, 2, 0, 1]))
    # 16 bits with 5-6-5 field masks after a 40-byte header.
    bmp("rgb565.bmp", 40, 5, 2, 16, compression=3, masks=(0xF800, 0x07E0, 0x001F),
        pixels=rows(5, 2, 2, lambda x, y: struct.pack("<H", (x * 0x1111 + y * 0x2345) & 0xFFFF)))
    # 16 bits with alpha mask in a 56-byte header.
    bmp("argb1555.bmp", 56, 4, 2, 16, compression=3, masks=(0x7C00, 0x03E0, 0x001F, 0x8000),
        pixels=rows(4, 2, 2, lambda x, y: struct.pack("<H", (x << 13) | (y << 15) | x * 3)))
    # 32 bits with varying alpha, top-down, version 4 header.
    bmp("v4argb.bmp", 108, 3, -2, 32, compression=3, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000),
        pixels=rows(3, 2, 4, lambda x, y: bytes([x * 80, y * 90, 40, 60 * x + 30 * y])))
    # 24 bits, version 5 header.
    bmp("v5rgb24.bmp", 124, 3, 3, 24, pixels=rows(3, 3, 3, lambda x, y: bytes([x * 70, y * 70, 200])))


if __name__ == "__main__":
    main()
