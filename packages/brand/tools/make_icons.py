#!/usr/bin/env python3
"""Draws the Quarn application icon (a rounded square with a wave) as RGBA PNGs of the sizes the
desktop program packs. Pure standard library, so it runs anywhere the repository is checked out."""
import math, struct, sys, zlib
from pathlib import Path

def png(size):
    rows = []
    r = size * 0.22
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            # Distance outside the rounded square, for a soft edge.
            cx = min(max(x + 0.5, r), size - r); cy = min(max(y + 0.5, r), size - r)
            d = math.hypot(x + 0.5 - cx, y + 0.5 - cy) - r
            a = max(0.0, min(1.0, 0.5 - d))
            t = y / size
            bg = (int(34 + 40 * t), int(24 + 20 * t), int(72 + 60 * t))
            # A sine wave stroke across the middle.
            wy = size * (0.5 + 0.18 * math.sin((x / size) * 2 * math.pi * 1.5))
            w = max(0.0, min(1.0, size * 0.06 - abs(y - wy)))
            c = tuple(int(bg[i] * (1 - w) + (255, 196, 92)[i] * w) for i in range(3))
            row += bytes((c[0], c[1], c[2], int(255 * a)))
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) + chunk(b"IDAT", raw) + chunk(b"IEND", b"")

out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "installer")
for s in (16, 32, 128, 256):
    (out / f"quarn-{s}.png").write_bytes(png(s))
