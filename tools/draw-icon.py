#!/usr/bin/env python3
"""Draws the application icon, a shaded billiard eight ball, and writes launcher/icons/icon.ico:
seven square PNG images (16 to 256 pixels, 8-bit RGBA, that is 32 bits per pixel).

Standard library only, so the icon can be remade anywhere:  python3 tools/draw-icon.py
"""

import math
import pathlib
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
SUPERSAMPLE = 4  # samples per pixel along each axis


def normalise(v):
    length = math.sqrt(sum(c * c for c in v))
    return tuple(c / length for c in v)


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


LIGHT = normalise((-0.45, -0.6, 0.75))
VIEW = (0.0, 0.0, 1.0)
HALF = normalise(tuple(l + v for l, v in zip(LIGHT, VIEW)))

# The white disc with the number faces a little up and to the left.
DISC_AXIS = normalise((-0.18, -0.22, 1.0))
DISC_RADIUS = 0.42  # sine of the cap's half angle
DISC_COS = math.sqrt(1 - DISC_RADIUS ** 2)
# Tangent axes of the disc, so the "8" stands upright on it.
DISC_U = normalise(cross((0.0, 1.0, 0.0), DISC_AXIS))
DISC_V = cross(DISC_AXIS, DISC_U)

BALL = (0.05, 0.05, 0.06)
DISC = (0.96, 0.95, 0.90)
NUMBER = (0.06, 0.06, 0.07)


def in_eight(u, v):
    """The digit as two stacked rings, in disc coordinates scaled to the disc radius."""
    stroke = 0.085
    rings = ((0.0, -0.30, 0.19), (0.0, 0.27, 0.23))  # centre x, centre y, radius
    for cx, cy, r in rings:
        d = math.hypot(u - cx, v - cy)
        if abs(d - r) <= stroke:
            return True
    return False


def shade(x, y):
    """Colour of the sphere at (x, y) in unit-circle coordinates, or None outside it."""
    rr = x * x + y * y
    if rr >= 1.0:
        return None
    n = (x, y, math.sqrt(1.0 - rr))
    base = BALL
    if dot(n, DISC_AXIS) >= DISC_COS:
        u = dot(n, DISC_U) / DISC_RADIUS
        v = dot(n, DISC_V) / DISC_RADIUS
        base = NUMBER if in_eight(u, v) else DISC
    diffuse = max(dot(n, LIGHT), 0.0)
    specular = max(dot(n, HALF), 0.0) ** 60
    rim = (1.0 - n[2]) ** 3 * 0.25  # a faint reflection of the room at the edge
    light = 0.22 + 0.78 * diffuse
    return tuple(min(1.0, c * light + 0.85 * specular + rim * 0.5) for c in base)


def draw(size):
    """Rows of RGBA bytes for one image."""
    margin = size * 0.04
    radius = (size - 2 * margin) / 2
    centre = size / 2
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = 0.0
            covered = 0
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    x = (px + (sx + 0.5) / SUPERSAMPLE - centre) / radius
                    y = (py + (sy + 0.5) / SUPERSAMPLE - centre) / radius
                    colour = shade(x, y)
                    if colour is not None:
                        r, g, b = r + colour[0], g + colour[1], b + colour[2]
                        covered += 1
            if covered == 0:
                row += bytes(4)
                continue
            # Straight (not premultiplied) alpha, as PNG stores it.
            row += bytes(round(255 * c / covered) for c in (r, g, b))
            row.append(round(255 * covered / SUPERSAMPLE ** 2))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An .ico holding PNG-compressed images; (size, png bytes) pairs."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory, data = b"", b""
    for size, image in images:
        dimension = 0 if size >= 256 else size  # 0 means 256
        directory += struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32,
                                 len(image), offset + len(data))
        data += image
    return header + directory + data


def main():
    out = pathlib.Path(__file__).resolve().parent.parent / "launcher" / "icons" / "icon.ico"
    if len(sys.argv) > 1:
        out = pathlib.Path(sys.argv[1])
    images = [(size, png(size, draw(size))) for size in SIZES]
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_bytes(ico(images))
    print(f"{out}: {len(images)} images, {out.stat().st_size} bytes")


if __name__ == "__main__":
    main()
