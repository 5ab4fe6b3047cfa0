#!/usr/bin/env python3
"""Draws the pictures of the chat-bubble folder "wabb".

  python3 scripts/draw_wabb.py wabb

Writes voice.png, contact.png, empty_photo.jpg and the nine-patch sets r_01..09,
bb1_01..09 (received) and bb2_01..09 (sent). Each set is cut from one whole bubble
along fixed borders (top, right, bottom, left); cells are numbered row by row:
01 top left, 02 top middle, 03 top right, 04..06 middle row, 07..09 bottom row.
Needs python3-pil.
"""
import os
import sys

from PIL import Image, ImageDraw

SCALE = 4  # drawn this much larger, then scaled down for smooth edges

# name: (top, right, bottom, left), fill, outline, tail side
BUBBLES = {
    'r': ((5, 7, 7, 7), (225, 242, 251), (160, 196, 214), None),
    'bb1': ((6, 7, 19, 22), (255, 255, 255), (190, 190, 190), 'left'),
    'bb2': ((7, 19, 19, 8), (220, 248, 198), (150, 196, 120), 'right'),
}
MIDDLE = 12  # size of the middle row and column


def bubble(borders, fill, outline, tail):
    top, right, bottom, left = borders
    w, h = left + MIDDLE + right, top + MIDDLE + bottom
    s = SCALE
    img = Image.new('RGBA', (w * s, h * s), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    shadow = (0, 0, 0, 40)
    # the body stops a little short of the borders that hold a tail
    x0 = 14 if tail == 'left' else 1
    x1 = w - 14 if tail == 'right' else w - 2
    y0, y1 = 1, h - (8 if tail else 3)
    radius = 6 * s
    d.rounded_rectangle([x0 * s, (y0 + 1) * s, x1 * s, (y1 + 1) * s], radius, fill=shadow)
    if tail == 'left':
        pts = [(x0 + 2, y1 - 12), (3, y1 + 4), (x0 + 9, y1 - 1)]
    elif tail == 'right':
        pts = [(x1 - 2, y1 - 12), (w - 3, y1 + 4), (x1 - 9, y1 - 1)]
    else:
        pts = None
    if pts:
        d.polygon([(x * s, (y + 1) * s) for x, y in pts], fill=shadow)
        d.polygon([(x * s, y * s) for x, y in pts], fill=fill, outline=outline, width=s)
    d.rounded_rectangle([x0 * s, y0 * s, x1 * s, y1 * s], radius, fill=fill, outline=outline, width=s)
    if pts:
        # cover the outline where the tail joins the body
        inner = [(pts[0][0] + 0.8, pts[0][1] + 1.5), (pts[1][0] + (2 if tail == 'left' else -2), pts[1][1] - 1.5),
                 (pts[2][0], pts[2][1] - 1.2)]
        d.polygon([(x * s, y * s) for x, y in inner], fill=fill)
    return img.resize((w, h), Image.LANCZOS)


def cut(img, borders, prefix, out):
    top, right, bottom, left = borders
    w, h = img.size
    xs = [0, left, w - right, w]
    ys = [0, top, h - bottom, h]
    n = 1
    for r in range(3):
        for c in range(3):
            img.crop((xs[c], ys[r], xs[c + 1], ys[r + 1])).save(os.path.join(out, '%s_%02d.png' % (prefix, n)))
            n += 1


def voice(out):
    s, size = SCALE, 32
    img = Image.new('RGBA', (size * s, size * s), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.ellipse([0, 0, size * s - 1, size * s - 1], fill=(52, 183, 241))
    white = (255, 255, 255)
    d.rounded_rectangle([12 * s, 6 * s, 20 * s, 19 * s], 4 * s, fill=white)
    d.arc([8 * s, 9 * s, 24 * s, 23 * s], 0, 180, fill=white, width=2 * s)
    d.line([16 * s, 23 * s, 16 * s, 27 * s], fill=white, width=2 * s)
    d.line([12 * s, 27 * s, 20 * s, 27 * s], fill=white, width=2 * s)
    img.resize((size, size), Image.LANCZOS).save(os.path.join(out, 'voice.png'))


def person(size, bg, fg):
    s = SCALE
    img = Image.new('RGB', (size * s, size * s), bg)
    d = ImageDraw.Draw(img)
    u = size * s / 64.0
    d.ellipse([22 * u, 10 * u, 42 * u, 32 * u], fill=fg)
    d.ellipse([10 * u, 36 * u, 54 * u, 80 * u], fill=fg)
    return img.resize((size, size), Image.LANCZOS)


def empty_photo(out):
    s, size = SCALE, 64
    img = Image.new('RGB', (size * s, size * s), (236, 236, 236))
    d = ImageDraw.Draw(img)
    d.rectangle([2 * s, 2 * s, (size - 3) * s, (size - 3) * s], outline=(190, 190, 190), width=s)
    d.ellipse([40 * s, 12 * s, 50 * s, 22 * s], fill=(200, 200, 200))
    d.polygon([(8 * s, 52 * s), (26 * s, 26 * s), (40 * s, 44 * s), (46 * s, 36 * s), (56 * s, 52 * s)],
              fill=(180, 180, 180))
    img.resize((size, size), Image.LANCZOS).save(os.path.join(out, 'empty_photo.jpg'), quality=90)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for prefix, (borders, fill, outline, tail) in BUBBLES.items():
        cut(bubble(borders, fill, outline, tail), borders, prefix, out)
    voice(out)
    person(64, (200, 208, 214), (245, 247, 248)).save(os.path.join(out, 'contact.png'))
    empty_photo(out)


if __name__ == '__main__':
    main()
