#!/usr/bin/env python3
"""Draws the sample picture the main job enlarges: flat colours with dark
outlines and soft shading, the kind of picture the anime networks expect.
Uses only the standard library, so the picture can be made anywhere."""
import math
import struct
import sys
import zlib


def draw(width, height):
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            # sky: a vertical gradient
            t = y / (height - 1)
            r, g, b = 120 + int(90 * t), 170 + int(60 * t), 235
            # sun: a disc with a dark rim
            d = math.hypot(x - width * 0.72, y - height * 0.28)
            if d < height * 0.16:
                r, g, b = 255, 214, 90
            elif d < height * 0.16 + 1.5:
                r, g, b = 60, 40, 30
            # hills: two sine-shaped bands with outlines
            for k, (base, amp, col) in enumerate(((0.62, 0.06, (96, 170, 90)), (0.78, 0.05, (60, 130, 70)))):
                edge = height * (base + amp * math.sin(x / width * (4 + 2 * k) + k))
                if y > edge + 1.5:
                    shade = 1.0 - 0.25 * (y - edge) / height
                    r, g, b = (int(c * shade) for c in col)
                elif y > edge - 1.5:
                    r, g, b = 35, 45, 35
            # a house: a box and a roof, outlined
            hx0, hx1, hy0, hy1 = width * 0.18, width * 0.40, height * 0.55, height * 0.80
            if hx0 <= x <= hx1 and hy0 <= y <= hy1:
                border = min(x - hx0, hx1 - x, y - hy0, hy1 - y) < 1.5
                r, g, b = (40, 30, 30) if border else (236, 226, 206)
            roof = hy0 - (hx1 - hx0) * 0.5 + abs(x - (hx0 + hx1) / 2)
            if hx0 - 4 <= x <= hx1 + 4 and roof <= y < hy0:
                r, g, b = (40, 30, 30) if y < roof + 1.5 else (200, 70, 60)
            row += bytes((r, g, b))
        rows.append(bytes(row))
    return rows


def write_png(path, width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "sample.png"
    w, h = 192, 128
    write_png(out, w, h, draw(w, h))
