#!/usr/bin/env python3
"""Draws one PNG per emoji code point of a colour emoji font.

  python3 scripts/draw_emoji.py FONT OUTDIR [SIZE]

Writes OUTDIR/<CODE>.png for every code point the font maps to a picture, CODE being
the code point in upper-case hexadecimal without leading zeros ("1F600", "2764").
ASCII, joiners, variation selectors, the keycap mark and tag characters are left out:
they are no pictures of their own. Needs python3-pil; reads the font's character map
itself. Fonts-noto-color-emoji (Debian) is the font the build uses.
"""
import os
import struct
import sys

from PIL import Image, ImageDraw, ImageFont

SKIP = {0x200D, 0x20E3, 0xFE0F, 0xFE0E}


def code_points(path):
    with open(path, 'rb') as f:
        data = f.read()
    num_tables = struct.unpack('>H', data[4:6])[0]
    cmap = None
    for i in range(num_tables):
        tag, _, offset, _ = struct.unpack('>4sIII', data[12 + 16 * i:28 + 16 * i])
        if tag == b'cmap':
            cmap = offset
    if cmap is None:
        raise SystemExit('no character map in ' + path)
    count = struct.unpack('>H', data[cmap + 2:cmap + 4])[0]
    found = set()
    for i in range(count):
        _, _, sub = struct.unpack('>HHI', data[cmap + 4 + 8 * i:cmap + 12 + 8 * i])
        at = cmap + sub
        fmt = struct.unpack('>H', data[at:at + 2])[0]
        if fmt == 12:
            groups = struct.unpack('>I', data[at + 12:at + 16])[0]
            for g in range(groups):
                start, end, _ = struct.unpack('>III', data[at + 16 + 12 * g:at + 28 + 12 * g])
                found.update(range(start, end + 1))
        elif fmt == 4:
            segs = struct.unpack('>H', data[at + 6:at + 8])[0] // 2
            ends = struct.unpack('>%dH' % segs, data[at + 14:at + 14 + 2 * segs])
            starts = struct.unpack('>%dH' % segs, data[at + 16 + 2 * segs:at + 16 + 4 * segs])
            for s, e in zip(starts, ends):
                if s != 0xFFFF:
                    found.update(range(s, e + 1))
    return sorted(c for c in found
                  if c >= 0x80 and c not in SKIP and not 0xE0000 <= c <= 0xE007F)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    font_path, out = sys.argv[1], sys.argv[2]
    size = int(sys.argv[3]) if len(sys.argv) == 4 else 64
    os.makedirs(out, exist_ok=True)
    font = ImageFont.truetype(font_path, 109)  # the one bitmap size of the colour font
    written = 0
    for cp in code_points(font_path):
        ch = chr(cp)
        box = font.getbbox(ch)
        if box[2] <= box[0] or box[3] <= box[1]:
            continue
        img = Image.new('RGBA', (box[2] + 8, box[3] + 8), (0, 0, 0, 0))
        ImageDraw.Draw(img).text((0, 0), ch, font=font, embedded_color=True)
        bbox = img.getbbox()
        if not bbox:
            continue
        img = img.crop(bbox)
        side = max(img.size)
        square = Image.new('RGBA', (side, side), (0, 0, 0, 0))
        square.paste(img, ((side - img.size[0]) // 2, (side - img.size[1]) // 2))
        square.resize((size, size), Image.LANCZOS).save(os.path.join(out, '%X.png' % cp), optimize=True)
        written += 1
    print('%d emoji pictures in %s' % (written, out))


if __name__ == '__main__':
    main()
