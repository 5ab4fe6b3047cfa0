#!/usr/bin/env python3
"""Draws the node icons of the main tree and the direction icons of the message list.

  python3 scripts/draw_view_icons.py resources/res

devices.png, databases.png, iphone.png, android.png, database.png (32x32 tree nodes);
icon_sms-sent.png, icon_sms-receive.png (direction of a message) and broadcast_flag.png.
Needs python3-pil.
"""
import os
import sys

from PIL import Image, ImageDraw

S = 4
N = 32


def canvas():
    img = Image.new('RGBA', (N * S, N * S), (0, 0, 0, 0))
    return img, ImageDraw.Draw(img)


def box(*v):
    return [x * S for x in v]


def save(img, out, name):
    img.resize((N, N), Image.LANCZOS).save(os.path.join(out, name))


def phone(d, body, screen):
    d.rounded_rectangle(box(9, 2, 23, 30), 3 * S, fill=body)
    d.rectangle(box(10.5, 5, 21.5, 25), fill=screen)
    d.ellipse(box(14.8, 26.2, 17.2, 28.6), fill=screen)


def iphone(out):
    img, d = canvas()
    phone(d, (60, 64, 72), (120, 190, 235))
    save(img, out, 'iphone.png')


def devices(out):
    img, d = canvas()
    d.rounded_rectangle(box(2, 6, 20, 22), 2 * S, fill=(70, 78, 90))
    d.rectangle(box(4, 8, 18, 19), fill=(150, 205, 240))
    d.rectangle(box(6, 22, 16, 25), fill=(70, 78, 90))
    d.rounded_rectangle(box(18, 10, 29, 29), 2 * S, fill=(40, 44, 50))
    d.rectangle(box(19.5, 12.5, 27.5, 25), fill=(120, 190, 235))
    save(img, out, 'devices.png')


def android(out):
    img, d = canvas()
    green = (120, 194, 87)
    d.pieslice(box(7, 5, 25, 21), 180, 360, fill=green)
    d.rectangle(box(7, 14, 25, 25), fill=green)
    d.ellipse(box(11, 9, 13, 11), fill=(255, 255, 255))
    d.ellipse(box(19, 9, 21, 11), fill=(255, 255, 255))
    d.rounded_rectangle(box(3, 14, 6, 24), S, fill=green)
    d.rounded_rectangle(box(26, 14, 29, 24), S, fill=green)
    d.rounded_rectangle(box(10, 23, 14, 30), S, fill=green)
    d.rounded_rectangle(box(18, 23, 22, 30), S, fill=green)
    save(img, out, 'android.png')


def cylinder(d, x0, y0, x1, y1, fill, edge):
    h = (x1 - x0) / 3.5
    d.rectangle(box(x0, y0 + h / 2, x1, y1 - h / 2), fill=fill)
    d.ellipse(box(x0, y1 - h, x1, y1), fill=fill)
    for y in (y0 + (y1 - y0) / 3, y0 + 2 * (y1 - y0) / 3):
        d.arc(box(x0, y - h / 2, x1, y + h / 2), 0, 180, fill=edge, width=S)
    d.ellipse(box(x0, y0, x1, y0 + h), fill=edge)


def database(out):
    img, d = canvas()
    cylinder(d, 6, 3, 26, 29, (232, 160, 40), (250, 205, 110))
    save(img, out, 'database.png')


def databases(out):
    img, d = canvas()
    cylinder(d, 12, 2, 29, 24, (200, 130, 30), (240, 190, 100))
    cylinder(d, 3, 8, 20, 30, (232, 160, 40), (250, 205, 110))
    save(img, out, 'databases.png')


def arrow(out, name, colour, outgoing):
    img, d = canvas()
    d.rounded_rectangle(box(2, 5, 30, 27), 5 * S, fill=colour)
    white = (255, 255, 255)
    if outgoing:
        pts = [(8, 13), (17, 13), (17, 8), (25, 16), (17, 24), (17, 19), (8, 19)]
    else:
        pts = [(24, 13), (15, 13), (15, 8), (7, 16), (15, 24), (15, 19), (24, 19)]
    d.polygon([(x * S, y * S) for x, y in pts], fill=white)
    save(img, out, name)


def broadcast_flag(out):
    img, d = canvas()
    d.ellipse(box(2, 2, 30, 30), fill=(52, 152, 219))
    white = (255, 255, 255)
    d.polygon([(x * S, y * S) for x, y in [(8, 13), (13, 13), (21, 8), (21, 24), (13, 19), (8, 19)]], fill=white)
    d.arc(box(19, 11, 27, 21), -60, 60, fill=white, width=2 * S)
    save(img, out, 'broadcast_flag.png')


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    devices(out)
    databases(out)
    iphone(out)
    android(out)
    database(out)
    arrow(out, 'icon_sms-sent.png', (76, 175, 80), True)
    arrow(out, 'icon_sms-receive.png', (33, 150, 243), False)
    broadcast_flag(out)


if __name__ == '__main__':
    main()
