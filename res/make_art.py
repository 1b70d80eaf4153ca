#!/usr/bin/env python3
"""Draws the module's banner (bitmap 101) and application icon (icon group 103).

The outputs are committed; run this again only to change the artwork:
    python3 res/make_art.py [--preview DIR]
--preview also writes PNG copies for viewing.
"""
import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

NAVY = (0x0B, 0x2A, 0x4A)
BLUE = (0x17, 0x5E, 0xA6)
ACCENT = (0x3F, 0xC1, 0xC9)
WHITE = (0xFF, 0xFF, 0xFF)


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def sd_round_rect(px, py, cx, cy, hw, hh, r):
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    ox, oy = max(qx, 0.0), max(qy, 0.0)
    return math.hypot(ox, oy) + min(max(qx, qy), 0.0) - r


def sd_circle(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) - r


def sd_shackle(px, py, cx, cy, r, thick, leg):
    """Upper half ring of radius r plus two legs of length leg going down."""
    if py <= cy:
        d = abs(math.hypot(px - cx, py - cy) - r)
    else:
        d = min(abs(px - (cx - r)), abs(px - (cx + r)))
        if py > cy + leg:
            d = math.hypot(d, py - (cy + leg))
    return d - thick / 2


def cover(d, aa):
    return clamp(0.5 - d / aa)


def padlock(px, py, cx, cy, s):
    """Coverage of a padlock of height about 2.2*s centred at (cx, cy); keyhole cut out."""
    aa = 1.0
    body_cy = cy + 0.35 * s
    body = sd_round_rect(px, py, cx, body_cy, 0.78 * s, 0.62 * s, 0.16 * s)
    shackle = sd_shackle(px, py, cx, cy - 0.35 * s, 0.46 * s, 0.2 * s, 0.4 * s)
    lock = min(body, shackle)
    hole = min(sd_circle(px, py, cx, body_cy - 0.1 * s, 0.15 * s),
               sd_round_rect(px, py, cx, body_cy + 0.14 * s, 0.06 * s, 0.2 * s, 0.03 * s))
    return clamp(cover(lock, aa) - cover(hole, aa))


def banner(w=471, h=60):
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            t = x / (w - 1)
            c = mix(NAVY, BLUE, t ** 0.8)
            # A soft light band falling from the upper right.
            band = math.exp(-((x * 0.35 - y * 1.0 - 120) / 55.0) ** 2) * 0.10
            c = mix(c, WHITE, band)
            # Faint concentric arcs on the right, the trace of a fingerprint.
            r = math.hypot(x - 430, y - 78)
            ring = (0.5 + 0.5 * math.cos(r * 0.55)) * clamp((r - 20) / 40) * clamp((110 - r) / 30)
            c = mix(c, WHITE, 0.07 * ring)
            # Emblem: a white padlock in a translucent disc at the left.
            disc = cover(sd_circle(x, y, 33, 29, 23.0), 1.0)
            c = mix(c, WHITE, 0.12 * disc)
            c = mix(c, WHITE, padlock(x + 0.5, y + 0.5, 33, 27.5, 12.0))
            # Accent rule along the bottom edge.
            if y >= h - 3:
                c = mix(c, ACCENT, 1.0 if y >= h - 2 else 0.45)
            row.append(tuple(int(round(v)) for v in c))
        rows.append(row)
    return rows


def icon_image(n):
    rows = []
    aa = 1.0
    for y in range(n):
        row = []
        for x in range(n):
            px, py = x + 0.5, y + 0.5
            m = n / 16.0
            tile = cover(sd_round_rect(px, py, n / 2, n / 2, n / 2 - 0.5 * m, n / 2 - 0.5 * m, 3.0 * m), aa)
            t = clamp((px + py) / (2 * n))
            c = mix(BLUE, NAVY, t)
            lock = padlock(px, py, n / 2, n / 2 - 0.4 * m, 4.6 * m)
            c = mix(c, WHITE, lock)
            row.append(tuple(int(round(v)) for v in c) + (int(round(255 * tile)),))
        rows.append(row)
    return rows


def bmp24(rows):
    h, w = len(rows), len(rows[0])
    stride = (w * 3 + 3) & ~3
    pixels = bytearray()
    for row in reversed(rows):
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        line += b"\0" * (stride - len(line))
        pixels += line
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 3780, 3780, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return head + info + bytes(pixels)


def ico(images):
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for rows in images:
        n = len(rows)
        xor = bytearray()
        for row in reversed(rows):
            for r, g, b, a in row:
                xor += bytes((b, g, r, a))
        mask_stride = ((n + 31) // 32) * 4
        mask = bytearray()
        for row in reversed(rows):
            bits = bytearray(mask_stride)
            for x, (_, _, _, a) in enumerate(row):
                if a < 128:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bits
        info = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
        blob = info + bytes(xor) + bytes(mask)
        entries.append(struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(blobs)


def png(rows, alpha=False):
    h, w = len(rows), len(rows[0])
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for p in row:
            raw += bytes(p[:4] if alpha else p[:3])

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    hdr = struct.pack(">IIBBBBB", w, h, 8, 6 if alpha else 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", hdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def main(argv):
    preview = argv[argv.index("--preview") + 1] if "--preview" in argv else None
    b = banner()
    icons = [icon_image(n) for n in (16, 32, 48)]
    with open(os.path.join(HERE, "banner.bmp"), "wb") as f:
        f.write(bmp24(b))
    with open(os.path.join(HERE, "app.ico"), "wb") as f:
        f.write(ico(icons))
    if preview:
        os.makedirs(preview, exist_ok=True)
        with open(os.path.join(preview, "banner.png"), "wb") as f:
            f.write(png(b))
        for rows in icons:
            big = [[p for p in row for _ in range(4)] for row in rows for _ in range(4)]
            with open(os.path.join(preview, "icon%d.png" % len(rows)), "wb") as f:
                f.write(png(big, alpha=True))


if __name__ == "__main__":
    main(sys.argv[1:])
