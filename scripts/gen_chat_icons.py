#!/usr/bin/env python3
"""Draws the default chat icons (contact, group, broadcast list) as 32x32 PNG files.

Run from the repository root:  python3 scripts/gen_chat_icons.py resources/res
"""
import math
import os
import struct
import sys
import zlib

SIZE = 32


def png(path, pixels):
    raw = b''.join(b'\x00' + bytes(v for px in row for v in px) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n')
        f.write(chunk(b'IHDR', struct.pack('>IIBBBBB', SIZE, SIZE, 8, 6, 0, 0, 0)))
        f.write(chunk(b'IDAT', zlib.compress(raw, 9)))
        f.write(chunk(b'IEND', b''))


def render(background, shapes):
    """shapes: functions (x, y) -> coverage 0..1 of the white figure."""
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            # 4x4 supersampling for smooth edges
            bg = fg = 0.0
            for sy in range(4):
                for sx in range(4):
                    px, py = x + (sx + 0.5) / 4, y + (sy + 0.5) / 4
                    if math.hypot(px - 16, py - 16) <= 15.5:
                        bg += 1
                        if any(s(px, py) for s in shapes):
                            fg += 1
            bg /= 16
            fg /= 16
            r, g, b = background
            a = bg
            if a == 0:
                row.append((0, 0, 0, 0))
                continue
            mix = fg / a
            row.append((int(r + (255 - r) * mix), int(g + (255 - g) * mix), int(b + (255 - b) * mix), int(255 * a)))
        rows.append(row)
    return rows


def circle(cx, cy, radius):
    return lambda x, y: math.hypot(x - cx, y - cy) <= radius


def shoulders(cx, top, half_width):
    # upper half of an ellipse
    return lambda x, y: y >= top and ((x - cx) / half_width) ** 2 + ((y - top - 9) / 9) ** 2 <= 1 and y <= top + 9


def ring(cx, cy, r_in, r_out, start, end):
    def f(x, y):
        d = math.hypot(x - cx, y - cy)
        a = math.degrees(math.atan2(y - cy, x - cx))
        return r_in <= d <= r_out and start <= a <= end
    return f


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else 'resources/res'
    os.makedirs(out, exist_ok=True)
    png(os.path.join(out, 'contact.png'),
        render((120, 144, 156), [circle(16, 12, 5.5), shoulders(16, 19, 9)]))
    png(os.path.join(out, 'group.png'),
        render((0, 150, 136), [circle(11, 13, 4), shoulders(11, 19, 6.5),
                               circle(21, 13, 4), shoulders(21, 19, 6.5)]))
    png(os.path.join(out, 'broadcast.png'),
        render((33, 150, 243), [circle(10, 16, 3),
                                ring(10, 16, 6, 8, -45, 45), ring(10, 16, 11, 13, -45, 45)]))


if __name__ == '__main__':
    main()
