#!/usr/bin/env python3
"""Draws the dashboard icon: a 128x128 RGBA PNG written with zlib and struct only.

Usage: tools/make_icon.py [output]   (default: src/metrics/icon.png)
The output is deterministic; rerun it after changing the drawing and commit the file.
"""
import math
import pathlib
import struct
import sys
import zlib

SIZE = 128
SAMPLES = 4  # per axis, for anti-aliased edges

BG_TOP = (27, 42, 64)
BG_BOTTOM = (11, 15, 22)
ACCENT = (60, 215, 195)  # hsl(172, 66%, 54%)
HIT = (98, 227, 138)  # hsl(141, 71%, 62%)
BORDER = (255, 255, 255, 0.10)


def rounded_box(x, y, x0, y0, x1, y1, r):
    """Signed distance to a rounded rectangle (negative inside)."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def in_glyph(x, y):
    """A bold "P": a rounded stem and a bowl closed against it."""
    if rounded_box(x, y, 36, 28, 54, 100, 9) <= 0:
        return True
    d = math.hypot(x - 62, y - 52)
    if x >= 62 and 8 <= d <= 24:
        return True
    return 45 <= x <= 62 and (28 <= y <= 44 or 60 <= y <= 76)


def in_dot(x, y):
    return math.hypot(x - 93, y - 89) <= 10


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def shade(x, y):
    """Colour and alpha of one sample point."""
    outer = rounded_box(x, y, 4, 4, 124, 124, 26)
    if outer > 0:
        return (0.0, 0.0, 0.0), 0.0
    colour = mix(BG_TOP, BG_BOTTOM, (x + y) / (2 * SIZE))
    glow = max(0.0, 1 - math.hypot(x - 40, y - 30) / 90) * 0.18
    colour = mix(colour, ACCENT, glow)
    if outer > -2.0:
        colour = mix(colour, BORDER[:3], BORDER[3])
    if in_glyph(x, y):
        colour = mix(ACCENT, HIT, (y - 28) / 72 * 0.35)
    if in_dot(x, y):
        colour = HIT
    return colour, 1.0


def pixel(px, py):
    r = g = b = a = 0.0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            (cr, cg, cb), ca = shade(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
            r, g, b, a = r + cr * ca, g + cg * ca, b + cb * ca, a + ca
    n = SAMPLES * SAMPLES
    if a == 0:
        return (0, 0, 0, 0)
    # Colour is averaged over covered samples only (straight, not premultiplied, alpha).
    return (round(r / a), round(g / a), round(b / a), round(255 * a / n))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(rows):
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "src" / "metrics" / "icon.png"
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    out.write_bytes(png(rows))
    print(f"wrote {out} ({out.stat().st_size} bytes)")


if __name__ == "__main__":
    main()
