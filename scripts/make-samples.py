#!/usr/bin/env python3
"""Makes the bundled sample pictures in samples/: photograph-like scenes drawn by code, portrait and
landscape, as JPEG (through cjpeg), PNG (one with transparency) and BMP, plus one file that
cannot be read. Only the standard library and cjpeg (libjpeg-turbo-progs) are needed; the output is
the same on every run."""
import math, os, random, struct, subprocess, sys, zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples")


def clamp(v):
    return 0 if v < 0 else 255 if v > 255 else int(v)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


class Noise:
    """Smooth value noise for clouds, hills and texture."""

    def __init__(self, seed):
        r = random.Random(seed)
        self.g = [r.random() for _ in range(256 * 256)]

    def at(self, x, y):
        xi, yi = int(math.floor(x)), int(math.floor(y))
        fx, fy = x - xi, y - yi
        fx, fy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
        g = self.g
        def v(i, j): return g[((j & 255) << 8) | (i & 255)]
        a = v(xi, yi) + (v(xi + 1, yi) - v(xi, yi)) * fx
        b = v(xi, yi + 1) + (v(xi + 1, yi + 1) - v(xi, yi + 1)) * fx
        return a + (b - a) * fy

    def fbm(self, x, y, octaves=4):
        s, amp, f = 0.0, 0.5, 1.0
        for _ in range(octaves):
            s += amp * self.at(x * f, y * f)
            amp *= 0.5
            f *= 2.0
        return s


def scene(kind, w, h, seed):
    """Returns rows of (r, g, b) tuples, and an alpha list for the transparent one."""
    n = Noise(seed)
    rnd = random.Random(seed)
    rows, alpha = [], []
    sun = (rnd.uniform(0.2, 0.8) * w, rnd.uniform(0.15, 0.35) * h)
    for y in range(h):
        row, arow = [], []
        v = y / h
        for x in range(w):
            u = x / w
            if kind in ("landscape", "mountains", "sunset", "desert"):
                top, bottom = {"landscape": ((70, 130, 210), (190, 220, 245)),
                               "mountains": ((40, 90, 170), (200, 215, 235)),
                               "sunset": ((60, 40, 110), (250, 150, 70)),
                               "desert": ((90, 160, 230), (235, 215, 190))}[kind]
                c = mix(top, bottom, v)
                cloud = n.fbm(u * 6, v * 12)
                if cloud > 0.55 and kind != "desert":
                    c = mix(c, (250, 250, 250), min(1, (cloud - 0.55) * 3))
                d = math.hypot(x - sun[0], y - sun[1])
                if d < h * 0.07:
                    c = (255, 240, 200) if kind != "sunset" else (255, 200, 90)
                ridge = 0.55 + 0.18 * n.fbm(u * 3, 0.5, 5) + (0.1 if kind == "desert" else 0)
                if kind == "mountains":
                    ridge = 0.35 + 0.3 * abs(math.sin(u * 5 + seed)) * n.fbm(u * 4, 1.0, 3) + 0.1
                if v > ridge:
                    t = (v - ridge) / (1 - ridge + 1e-6)
                    ground = {"landscape": ((60, 120, 50), (30, 70, 25)),
                              "mountains": ((110, 100, 95), (60, 55, 50)),
                              "sunset": ((50, 30, 40), (15, 10, 20)),
                              "desert": ((220, 180, 120), (180, 130, 80))}[kind]
                    c = mix(ground[0], ground[1], t)
                    if kind == "mountains" and t < 0.12:
                        c = mix((245, 245, 250), c, t / 0.12)
                    c = mix(c, (0, 0, 0), 0.25 * n.fbm(u * 40, v * 40, 2))
            elif kind == "ocean":
                c = mix((120, 180, 230), (210, 230, 245), v * 2) if v < 0.5 else \
                    mix((20, 90, 140), (5, 40, 80), (v - 0.5) * 2)
                if v >= 0.5:
                    c = mix(c, (230, 240, 255), max(0, math.sin(x * 0.08 + n.fbm(u * 8, v * 30) * 9) - 0.9) * 6)
            elif kind == "forest":
                c = mix((30, 60, 30), (90, 140, 60), n.fbm(u * 10, v * 10))
                trunk = (x * 7 // w) % 2 == 0 and abs((x % (w // 7)) - w // 14) < w // 60
                if trunk:
                    c = (70, 45, 25)
                c = mix(c, (255, 250, 210), 0.4 * max(0, 1 - math.hypot(u - 0.5, v - 0.1) * 3))
            elif kind == "city":
                c = mix((10, 15, 40), (60, 40, 90), v)
                bw = max(8, w // 14)
                bi = x // bw
                bh = 0.35 + 0.4 * random.Random(seed * 100 + bi).random()
                if v > 1 - bh:
                    c = (25, 25, 35)
                    if (x % bw) % 6 in (2, 3) and (y % 10) in (3, 4, 5) and \
                            random.Random(x // 6 * 7919 + y // 10).random() > 0.45:
                        c = (250, 220, 120)
            elif kind == "flowers":
                c = mix((40, 110, 40), (20, 60, 20), n.fbm(u * 5, v * 5))
                for fx, fy, fr, col in FLOWERS[seed % 3]:
                    d = math.hypot(u - fx, (v - fy) * h / w)
                    if d < fr:
                        c = mix(col, (255, 230, 60), max(0, 1 - d / (fr * 0.3))) if d < fr * 0.3 else col
            elif kind == "portrait":
                c = mix((200, 170, 140), (120, 90, 70), v)
                d = math.hypot((u - 0.5) * 1.4, (v - 0.38))
                if d < 0.22:
                    c = mix((235, 195, 165), (200, 150, 120), d / 0.22)
                if v > 0.62 and abs(u - 0.5) < 0.35 + (v - 0.62):
                    c = (50, 70, 120)
            else:  # "sphere": a shaded ball on transparency
                d = math.hypot(u - 0.5, v - 0.5)
                lit = max(0.0, 1 - math.hypot(u - 0.38, v - 0.36) * 2.2)
                c = mix((30, 60, 160), (200, 220, 255), lit)
                arow.append(255 if d < 0.40 else clamp((0.44 - d) / 0.04 * 255) if d < 0.44 else 0)
            grain = (rnd.random() - 0.5) * 10
            row.append(tuple(clamp(ch + grain) for ch in c))
        rows.append(row)
        if arow:
            alpha.append(arow)
    return rows, alpha


FLOWERS = [[(0.3, 0.4, 0.08, (220, 40, 60)), (0.6, 0.6, 0.1, (240, 240, 250)), (0.8, 0.3, 0.07, (200, 60, 200))],
           [(0.2, 0.7, 0.09, (250, 150, 30)), (0.5, 0.3, 0.12, (230, 30, 40)), (0.75, 0.7, 0.08, (250, 250, 120))],
           [(0.4, 0.5, 0.15, (150, 80, 220)), (0.8, 0.2, 0.06, (250, 100, 150)), (0.15, 0.2, 0.07, (255, 255, 255))]]


def write_ppm(path, rows):
    h, w = len(rows), len(rows[0])
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(bytes(ch for row in rows for px in row for ch in px))


def write_png(path, rows, alpha=None):
    h, w = len(rows), len(rows[0])
    raw = bytearray()
    for y, row in enumerate(rows):
        raw.append(0)
        for x, px in enumerate(row):
            raw.extend(px)
            if alpha:
                raw.append(alpha[y][x])
    def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 6 if alpha else 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def write_bmp(path, rows):
    h, w = len(rows), len(rows[0])
    stride = (w * 3 + 3) & ~3
    data = bytearray()
    for row in reversed(rows):
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        data += line + b"\0" * (stride - len(line))
    hdr = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(hdr + info + data)


def exif_app1(orientation, model):
    """An APP1 EXIF segment (little-endian TIFF) with Orientation, Make and Model in IFD0."""
    make = b"Varnix\0"
    model = model.encode() + b"\0"
    entries = [(0x010F, 2, len(make), make), (0x0110, 2, len(model), model),
               (0x0112, 3, 1, struct.pack("<HH", orientation, 0))]
    data_off = 8 + 2 + 12 * len(entries) + 4
    ifd, extra = struct.pack("<H", len(entries)), b""
    for tag, typ, count, value in entries:
        if len(value) <= 4:
            ifd += struct.pack("<HHI", tag, typ, count) + value.ljust(4, b"\0")
        else:
            ifd += struct.pack("<HHII", tag, typ, count, data_off + len(extra))
            extra += value
    tiff = b"II*\0" + struct.pack("<I", 8) + ifd + struct.pack("<I", 0) + extra
    body = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


def write_jpeg(path, rows, quality=88):
    tmp = path + ".ppm"
    write_ppm(tmp, rows)
    try:
        subprocess.run(["cjpeg", "-quality", str(quality), "-optimize", "-outfile", path, tmp], check=True)
    finally:
        os.remove(tmp)


PICTURES = [  # name, kind, width, height, format
    ("alpine_morning", "mountains", 640, 427, "jpg"), ("harbour_blue", "ocean", 640, 427, "jpg"),
    ("meadow_walk", "landscape", 640, 427, "jpg"), ("evening_glow", "sunset", 640, 360, "jpg"),
    ("dune_crossing", "desert", 640, 427, "jpg"), ("old_forest", "forest", 427, 640, "jpg"),
    ("night_skyline", "city", 640, 400, "jpg"), ("garden_bed", "flowers", 480, 480, "jpg"),
    ("portrait_anna", "portrait", 400, 600, "jpg"), ("portrait_ben", "portrait", 427, 640, "jpg"),
    ("summit_ridge", "mountains", 427, 640, "jpg"), ("still_water", "ocean", 480, 640, "png"),
    ("wild_flowers", "flowers", 640, 427, "png"), ("sunset_pier", "sunset", 480, 640, "png"),
    ("blue_ball", "sphere", 400, 400, "png"), ("green_valley", "landscape", 600, 400, "bmp"),
    ("pine_path", "forest", 400, 600, "bmp"), ("sand_sea", "desert", 500, 333, "png"),
    ("city_lights", "city", 400, 560, "jpg"), ("rose_corner", "flowers", 360, 540, "jpg"),
]


def main():
    os.makedirs(OUT, exist_ok=True)
    for i, (name, kind, w, h, fmt) in enumerate(PICTURES):
        rows, alpha = scene(kind, w, h, i + 1)
        path = os.path.join(OUT, f"{i + 1:02d}_{name}.{fmt}")
        {"jpg": write_jpeg, "bmp": write_bmp, "ppm": write_ppm}.get(fmt, lambda p, r: write_png(p, r, alpha or None))(path, rows)
        print(path)
    # A portrait stored on its side with an EXIF orientation of 6 (turn clockwise to show it).
    ben = os.path.join(OUT, "10_portrait_ben.jpg")
    side = subprocess.run(["jpegtran", "-rotate", "270", "-copy", "none", ben], check=True,
                          capture_output=True).stdout
    with open(ben, "wb") as f:
        f.write(side[:2] + exif_app1(6, "Sample Camera S1") + side[2:])
    # A picture that no reader accepts: a JPEG start marker followed by noise.
    with open(os.path.join(OUT, "21_damaged.jpg"), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0" + bytes(random.Random(7).randrange(256) for _ in range(2000)))


if __name__ == "__main__":
    sys.exit(main())
