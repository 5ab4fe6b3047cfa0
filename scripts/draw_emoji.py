#!/usr/bin/env python3
"""Draws the pictures of a colour emoji font, one PNG per emoji and per emoji sequence.

  python3 scripts/draw_emoji.py FONT OUTDIR [SIZE]
  python3 scripts/draw_emoji.py --sequences OUTFILE FONT

The first form writes OUTDIR/<CODE>.png for every code point the font maps to a picture
and for every sequence of code points the font joins into one picture (flags, keycaps,
skin tones, joined families and professions, tag flags). CODE is the code point in
upper-case hexadecimal without leading zeros ("1F600", "2764"); a sequence's CODE is its
code points so written and joined by "-" ("1F44D-1F3FD", "31-20E3"). A variation
selector U+FE0F inside a sequence is not part of its CODE. ASCII, joiners, variation
selectors, the keycap mark and tag characters get no picture of their own.

The second form writes the font's sequences (those with a picture) as a C++ array
initializer: each sequence's code points followed by a 0, the whole list ended by a
second 0. The file is left untouched when its content would not change.

Needs python3-pil and python3-fonttools. Fonts-noto-color-emoji (Debian) is the font the
build uses: its pictures are PNG bitmaps (CBDT) that are taken as they are.
"""
import io
import os
import sys
from concurrent.futures import ProcessPoolExecutor

from fontTools.ttLib import TTFont
from PIL import Image

VS16 = 0xFE0F
SKIP = {0x200D, 0x20E3, VS16, 0xFE0E}


def is_tag(cp):
    return 0xE0000 <= cp <= 0xE007F


def ligatures(gsub):
    """Yields (component glyph names, ligature glyph name) of every ligature lookup."""
    for lookup in gsub.LookupList.Lookup:
        for sub in lookup.SubTable:
            if lookup.LookupType == 7:
                sub = sub.ExtSubTable
            if getattr(sub, 'LookupType', lookup.LookupType) != 4:
                continue
            for first, ligs in sub.ligatures.items():
                for lig in ligs:
                    yield [first] + list(lig.Component), lig.LigGlyph


def pictures(font):
    """Maps every code point tuple that has a picture to its glyph name."""
    cmap = font.getBestCmap()
    strike = font['CBDT'].strikeData[0]
    glyph_code = {}
    for cp, glyph in sorted(cmap.items()):
        glyph_code.setdefault(glyph, cp)
    found = {}
    for cp, glyph in cmap.items():
        if cp >= 0x80 and cp not in SKIP and not is_tag(cp):
            found[(cp,)] = glyph
    for parts, glyph in ligatures(font['GSUB'].table):
        codes = [glyph_code.get(p) for p in parts]
        if None in codes:
            continue
        codes = tuple(c for c in codes if c != VS16)
        if len(codes) < 2 or codes[0] in SKIP or is_tag(codes[0]):
            continue
        found.setdefault(codes, glyph)
    return {codes: glyph for codes, glyph in found.items() if glyph in strike}


def code_name(codes):
    return '-'.join('%X' % c for c in codes)


def write_if_changed(path, text):
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def write_sequences(font_path, out):
    font = TTFont(font_path, lazy=True)
    seqs = sorted(codes for codes in pictures(font) if len(codes) > 1)
    lines = ['// Emoji sequences of %s that have a picture; written by scripts/draw_emoji.py.'
             % os.path.basename(font_path)]
    lines += [', '.join('0x%X' % c for c in codes) + ', 0,' for codes in seqs]
    lines.append('0')
    write_if_changed(out, '\n'.join(lines) + '\n')
    print('%d emoji sequences in %s' % (len(seqs), out))


def draw(job):
    png, path, size = job
    img = Image.open(io.BytesIO(png)).convert('RGBA')
    box = img.getbbox()
    if not box:
        return 0
    img = img.crop(box)
    side = max(img.size)
    square = Image.new('RGBA', (side, side), (0, 0, 0, 0))
    square.paste(img, ((side - img.size[0]) // 2, (side - img.size[1]) // 2))
    square.resize((size, size), Image.LANCZOS).save(path)
    return 1


def draw_all(font_path, out, size):
    os.makedirs(out, exist_ok=True)
    font = TTFont(font_path, lazy=True)
    strike = font['CBDT'].strikeData[0]
    jobs = []
    for codes, glyph in sorted(pictures(font).items()):
        png = getattr(strike[glyph], 'imageData', None)
        if png:
            jobs.append((png, os.path.join(out, code_name(codes) + '.png'), size))
    workers = max(1, min(4, os.cpu_count() or 1))
    with ProcessPoolExecutor(workers) as pool:
        written = sum(pool.map(draw, jobs, chunksize=64))
    print('%d emoji pictures in %s' % (written, out))


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == '--sequences':
        write_sequences(args[2], args[1])
    elif len(args) in (2, 3) and not args[0].startswith('-'):
        draw_all(args[0], args[1], int(args[2]) if len(args) == 3 else 64)
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()
