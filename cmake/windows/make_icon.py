#!/usr/bin/env python3
"""Draws the program's icon and writes it as a Windows .ico (PNG images at 16, 32, 48 and 256 pixels).

    make_icon.py OUT.ico

A rounded tile with a ring and a dot: a node joined to its panel. Drawn with the standard library only,
anti-aliased by sampling each pixel on a 4x4 grid, so the build needs nothing beyond python3.
"""
import math
import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)
TILE = (0x1F, 0x6F, 0x8B)  # deep teal
TILE_LIGHT = (0x2F, 0x9C, 0xB8)
MARK = (0xFF, 0xFF, 0xFF)
SAMPLES = 4


def inside_rounded_square(x, y, radius):
    """Whether (x, y) in [0, 1]^2 lies inside the square with corners rounded by `radius`."""
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius**2


def shade(x, y):
    """RGBA of the point (x, y) in [0, 1]^2, or None when it is outside the tile."""
    if not inside_rounded_square(x, y, 0.22):
        return None
    d = math.hypot(x - 0.5, y - 0.5)
    if 0.24 <= d <= 0.33 or d <= 0.10:
        return MARK
    t = y  # top-to-bottom gradient
    return tuple(round(a + (b - a) * t) for a, b in zip(TILE_LIGHT, TILE))


def render(size):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = shade((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        hits += 1
                        acc = [a + b for a, b in zip(acc, c)]
            if hits:
                row += bytes(round(a / hits) for a in acc) + bytes([round(255 * hits / SAMPLES**2)])
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + r for r in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 means 256 in the directory
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUT.ico")
    images = [(s, png(s, render(s))) for s in SIZES]
    with open(sys.argv[1], "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
