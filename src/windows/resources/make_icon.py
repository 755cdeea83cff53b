#!/usr/bin/env python3
"""Draws the connector's icon and writes it as a Windows .ico file.

    make_icon.py OUT.ico [--png-dir DIR]

The motif: a rounded tile in the product's ink blue holding a capital A cut
from a serif-less stroke, with a warm baseline under it, the line on which
type sits. Shapes are polygons and rounded rectangles in a 256-unit design
space, sampled 4x4 per pixel at each size, so every image is drawn for its
own size rather than scaled from the largest. Standard library only.
"""
import argparse
import struct
import zlib
from pathlib import Path

SIZES = (16, 20, 24, 32, 48, 256)

TILE = (0x1f, 0x3a, 0x68)      # ink blue
LETTER = (0xff, 0xff, 0xff)
BASELINE = (0xf2, 0xa1, 0x3b)  # warm amber

# The letter A: outer contour and the counter (the triangle inside),
# in design units (0..256, y down).
A_OUTER = [(104, 44), (152, 44), (206, 196), (170, 196), (158, 158),
           (98, 158), (86, 196), (50, 196)]
A_COUNTER = [(128, 84), (148, 130), (108, 130)]


def insidePolygon(x, y, poly):
    inside = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def insideRoundRect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colourAt(x, y):
    """The colour and coverage (0 or 1) at one design-space point."""
    if not insideRoundRect(x, y, 8, 8, 248, 248, 44):
        return None
    if insidePolygon(x, y, A_OUTER) and not insidePolygon(x, y, A_COUNTER):
        return LETTER
    if insideRoundRect(x, y, 40, 208, 216, 224, 8):
        return BASELINE
    return TILE


def draw(size, samples=4):
    """RGBA rows, top first."""
    scale = 256.0 / size
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0
            for sy in range(samples):
                for sx in range(samples):
                    c = colourAt((px + (sx + 0.5) / samples) * scale,
                                 (py + (sy + 0.5) / samples) * scale)
                    if c is not None:
                        r += c[0]; g += c[1]; b += c[2]; a += 1
            n = samples * samples
            if a:
                row += bytes((r // a, g // a, b // a, a * 255 // n))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(size, rows):
    """A 32-bit BMP image as .ico holds it: bottom-up BGRA and an AND mask.
    Small sizes use it, since older shells draw PNG entries only at 256."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(v for i in range(0, len(row), 4)
                            for v in (row[i + 2], row[i + 1], row[i], row[i + 3]))
                      for row in reversed(rows))
    maskRow = ((size + 31) // 32) * 4
    return header + pixels + b"\0" * (maskRow * size)


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--png-dir", help="also write each size as a PNG here")
    args = parser.parse_args()
    images = []
    for size in SIZES:
        rows = draw(size, samples=4 if size <= 48 else 2)
        images.append((size, png(size, rows) if size >= 256 else dib(size, rows)))
        if args.png_dir:
            Path(args.png_dir).mkdir(parents=True, exist_ok=True)
            Path(args.png_dir, f"icon-{size}.png").write_bytes(png(size, rows))
    Path(args.out).write_bytes(ico(images))


if __name__ == "__main__":
    main()
