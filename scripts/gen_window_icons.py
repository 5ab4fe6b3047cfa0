#!/usr/bin/env python3
"""Draws the main window's command icons (menus, toolbar, search buttons) as PNG files.

Each icon is a white pictogram on a coloured rounded tile, one colour per operation, so
that the same command looks the same in the menus, the toolbar and the context menus.

Run from the repository root:  python3 scripts/gen_window_icons.py resources/res
"""
import math
import os
import struct
import sys
import zlib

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


# Shapes work in a unit square (0..1 both ways, y downwards) and answer whether a
# point lies inside.

def rrect(x0, y0, x1, y1, r):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def rect(x0, y0, x1, y1):
    return rrect(x0, y0, x1, y1, 0.0)


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r, w):
    return lambda x, y: (r - w) ** 2 <= (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def line(x0, y0, x1, y1, w):
    dx, dy = x1 - x0, y1 - y0
    ll = dx * dx + dy * dy

    def inside(x, y):
        t = 0.0 if ll == 0 else max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / ll))
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= (w / 2) ** 2
    return inside


def poly(points):
    def inside(x, y):
        c = False
        n = len(points)
        for i in range(n):
            xa, ya = points[i]
            xb, yb = points[(i + 1) % n]
            if (ya > y) != (yb > y) and x < (xb - xa) * (y - ya) / (yb - ya) + xa:
                c = not c
        return c
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


def arrow_down(cx, top, bottom, w=0.12, head=0.3):
    return union(rect(cx - w / 2, top, cx + w / 2, bottom - head * 0.6),
                 poly([(cx - head / 2 - 0.02, bottom - head * 0.7), (cx + head / 2 + 0.02, bottom - head * 0.7),
                       (cx, bottom)]))


def arrow_right(left, right, cy, w=0.1, head=0.24):
    return union(rect(left, cy - w / 2, right - head * 0.6, cy + w / 2),
                 poly([(right - head * 0.7, cy - head / 2), (right - head * 0.7, cy + head / 2), (right, cy)]))


def phone(x0, y0, x1, y1):
    body = rrect(x0, y0, x1, y1, 0.05)
    screen = rect(x0 + 0.03, y0 + 0.07, x1 - 0.03, y1 - 0.08)
    return minus(body, screen)


def database(cx, top, bottom, rx):
    ry = rx * 0.35
    def inside(x, y):
        if abs(x - cx) > rx:
            return False
        e = ((x - cx) / rx) ** 2
        h = ry * math.sqrt(max(0.0, 1 - e))
        return top - h <= y <= bottom + h
    bands = union(*[(lambda yy: (lambda x, y: abs(x - cx) <= rx * 0.98 and
                                  abs(y - (yy + ry * math.sqrt(max(0.0, 1 - ((x - cx) / rx) ** 2)))) < 0.018))(yy)
                    for yy in (top, top + (bottom - top) / 3, top + 2 * (bottom - top) / 3)])
    return minus(inside, bands)


def folder(x0, y0, x1, y1):
    return union(rrect(x0, y0 + 0.08, x1, y1, 0.04), rrect(x0, y0, x0 + (x1 - x0) * 0.45, y0 + 0.14, 0.03))


def music_note(cx, cy):
    return union(circle(cx - 0.08, cy + 0.12, 0.08), rect(cx - 0.01, cy - 0.2, cx + 0.04, cy + 0.12),
                 poly([(cx - 0.01, cy - 0.2), (cx + 0.17, cy - 0.12), (cx + 0.17, cy - 0.04), (cx + 0.04, cy - 0.1)]))


def magnifier():
    return union(ring(0.42, 0.42, 0.28, 0.1), line(0.62, 0.62, 0.88, 0.88, 0.13))


def paper(x0, y0, x1, y1):
    return minus(rrect(x0, y0, x1, y1, 0.03), union(*[rect(x0 + 0.06, y0 + 0.1 + k * 0.1, x1 - 0.06,
                                                          y0 + 0.13 + k * 0.1) for k in range(4)]))


ICONS = {
    # operation: (tile colour, pictogram)
    'backup': ((46, 139, 87), union(database(0.5, 0.52, 0.78, 0.22), arrow_down(0.5, 0.12, 0.46))),
    'i2i': ((33, 110, 200), union(phone(0.1, 0.2, 0.36, 0.82), phone(0.64, 0.2, 0.9, 0.82),
                                   arrow_right(0.39, 0.61, 0.51, 0.07, 0.16))),
    'db2i': ((94, 76, 188), union(database(0.27, 0.36, 0.66, 0.17), phone(0.64, 0.2, 0.9, 0.82),
                                   arrow_right(0.42, 0.62, 0.51, 0.07, 0.14))),
    'extract_media': ((214, 126, 28), union(minus(rrect(0.14, 0.2, 0.7, 0.66, 0.04), rect(0.19, 0.25, 0.65, 0.61)),
                                            poly([(0.22, 0.58), (0.36, 0.4), (0.48, 0.52), (0.55, 0.45), (0.63, 0.58)]),
                                            circle(0.55, 0.33, 0.04), arrow_down(0.76, 0.46, 0.88, 0.09, 0.2))),
    'export': ((0, 150, 170), union(paper(0.18, 0.12, 0.6, 0.86), arrow_right(0.48, 0.9, 0.56, 0.1, 0.22))),
    'print': ((90, 100, 115), union(minus(rect(0.3, 0.12, 0.7, 0.34), rect(0.35, 0.17, 0.65, 0.34)),
                                     minus(rrect(0.1, 0.34, 0.9, 0.7, 0.06),
                                           union(circle(0.78, 0.45, 0.035), rect(0.26, 0.58, 0.74, 0.7))),
                                     minus(rect(0.28, 0.58, 0.72, 0.88),
                                           union(rect(0.34, 0.66, 0.66, 0.69), rect(0.34, 0.74, 0.66, 0.77))))),
    'delete': ((200, 50, 50), union(rect(0.22, 0.22, 0.78, 0.3), rect(0.42, 0.14, 0.58, 0.22),
                                     minus(poly([(0.28, 0.34), (0.72, 0.34), (0.66, 0.88), (0.34, 0.88)]),
                                           union(rect(0.4, 0.42, 0.44, 0.8), rect(0.56, 0.42, 0.6, 0.8))))),
    'load_itunes': ((220, 60, 130), union(ring(0.5, 0.44, 0.3, 0.07), music_note(0.5, 0.44),
                                          rect(0.3, 0.8, 0.7, 0.86))),
    'to_itunes': ((170, 50, 160), union(ring(0.62, 0.5, 0.28, 0.07), music_note(0.62, 0.5),
                                        arrow_right(0.08, 0.36, 0.5, 0.08, 0.16))),
    'open_db_folder': ((196, 150, 30), union(folder(0.1, 0.22, 0.9, 0.8))),
    'exit': ((110, 110, 110), union(minus(rrect(0.14, 0.14, 0.56, 0.86, 0.04), rect(0.22, 0.22, 0.56, 0.78)),
                                     arrow_right(0.38, 0.9, 0.5, 0.1, 0.24))),
    'help': ((40, 120, 210), union(minus(ring(0.5, 0.36, 0.2, 0.09), rect(0.28, 0.4, 0.5, 0.62)),
                                    rect(0.45, 0.5, 0.56, 0.66), circle(0.5, 0.8, 0.065))),
    'home': ((60, 150, 60), union(poly([(0.5, 0.12), (0.9, 0.5), (0.1, 0.5)]),
                                   minus(rect(0.2, 0.46, 0.8, 0.86), rect(0.42, 0.6, 0.58, 0.86)))),
    'unmount': ((120, 120, 135), union(phone(0.3, 0.1, 0.62, 0.74), line(0.66, 0.64, 0.88, 0.86, 0.08),
                                        line(0.88, 0.64, 0.66, 0.86, 0.08))),
}


def render(size, tile, glyph):
    rows = []
    bg = rrect(0.02, 0.02, 0.98, 0.98, 0.18)
    for py in range(size):
        row = []
        for px in range(size):
            cov_bg = cov_fg = 0
            for sy in range(SS):
                for sx in range(SS):
                    x = (px + (sx + 0.5) / SS) / size
                    y = (py + (sy + 0.5) / SS) / size
                    if bg(x, y):
                        cov_bg += 1
                        if glyph(x, y):
                            cov_fg += 1
            n = SS * SS
            if cov_bg == 0:
                row.append((0, 0, 0, 0))
                continue
            # lighter at the top, darker at the bottom
            shade = 1.12 - 0.24 * (py / size)
            base = [min(255, int(c * shade)) for c in tile]
            f = cov_fg / cov_bg
            rgb = [int(b * (1 - f) + 255 * f) for b in base]
            row.append((rgb[0], rgb[1], rgb[2], int(255 * cov_bg / n)))
        rows.append(row)
    return rows


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else 'resources/res'
    os.makedirs(out, exist_ok=True)
    for name, (tile, glyph) in ICONS.items():
        write_png(os.path.join(out, name + '.png'), 52, render(52, tile, glyph))
    # The search buttons: a dark magnifier without tile.
    size = 20
    g = magnifier()
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            c = sum(1 for sy in range(SS) for sx in range(SS)
                    if g((px + (sx + 0.5) / SS) / size, (py + (sy + 0.5) / SS) / size))
            row.append((70, 70, 70, int(255 * c / (SS * SS))))
        rows.append(row)
    write_png(os.path.join(out, 'search.png'), size, rows)


if __name__ == '__main__':
    main()
