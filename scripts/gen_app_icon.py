#!/usr/bin/env python3
"""Draws the program's own icon (":main", shown by the About box) as a PNG file: a white
chat bubble with three dots on a green rounded tile.

Run from the repository root:  python3 scripts/gen_app_icon.py resources/app_icon.png
"""
import struct
import sys
import zlib

SIZE = 128
SS = 4  # samples per pixel along each axis


def write_png(path, size, pixels):
    raw = b''.join(b'\x00' + bytes(v for px in row for v in px) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n')
        f.write(chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b'IDAT', zlib.compress(raw, 9)))
        f.write(chunk(b'IEND', b''))


def in_round_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def in_ellipse(x, y, cx, cy, rx, ry):
    return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (x - q[0]) * (p[1] - q[1]) - (p[0] - q[0]) * (y - q[1])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def colour(x, y):
    s = SIZE
    if not in_round_rect(x, y, 2, 2, s - 2, s - 2, 26):
        return None
    bubble = in_ellipse(x, y, s * 0.5, s * 0.46, s * 0.34, s * 0.27) or in_triangle(
        x, y, (s * 0.28, s * 0.62), (s * 0.22, s * 0.86), (s * 0.46, s * 0.70))
    if bubble:
        for dx in (-0.17, 0.0, 0.17):
            if in_ellipse(x, y, s * (0.5 + dx), s * 0.46, s * 0.055, s * 0.055):
                return (31, 140, 96)
        return (255, 255, 255)
    t = y / s
    return (int(46 - 14 * t), int(190 - 40 * t), int(120 - 20 * t))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else 'resources/app_icon.png'
    rows = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    c = colour(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    if c:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = acc[3]
            if n:
                row.append((acc[0] // n, acc[1] // n, acc[2] // n, 255 * n // (SS * SS)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    write_png(out, SIZE, rows)


if __name__ == '__main__':
    main()
