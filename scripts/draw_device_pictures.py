#!/usr/bin/env python3
"""Draws the pictures of the iPhone boxes.

  python3 scripts/draw_device_pictures.py resources/res

close_icloudbk.jpg: the phone's iCloud Backup setting with its switch turned off.
close_itunesbkenc.jpg: the computer's device page with "Encrypt iPhone backup" marked.
trust_iphone.png: a phone asking "Trust This Computer?", its "Trust" button marked.
kill_wa.png: the phone's app switcher, WhatsApp's card swiped up to close it.
skip-transfer-app-data.jpg: the "Apps & Data" page of a phone's set-up with
  "Don't Transfer Apps & Data" marked.
Needs python3-pil and fonts-dejavu-core.
"""
import os
import sys

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"


def font(size, bold=False):
    try:
        return ImageFont.truetype(BOLD if bold else FONT, size)
    except OSError:
        return ImageFont.load_default()


def icloud(out):
    w, h = 360, 300
    img = Image.new("RGB", (w, h), (239, 239, 244))
    d = ImageDraw.Draw(img)
    d.rectangle([0, 0, w, 44], fill=(248, 248, 248))
    d.line([0, 44, w, 44], fill=(200, 200, 204))
    d.text((12, 13), "< iCloud", font=font(15), fill=(0, 122, 255))
    d.text((w // 2 - 30, 13), "Backup", font=font(15, True), fill=(0, 0, 0))
    d.text((16, 62), "BACKUP", font=font(12), fill=(109, 109, 114))
    d.rectangle([0, 82, w, 132], fill=(255, 255, 255))
    d.text((16, 98), "iCloud Backup", font=font(16), fill=(0, 0, 0))
    # The switch, off: grey outline, knob on the left.
    d.rounded_rectangle([w - 76, 92, w - 20, 124], radius=16, fill=(233, 233, 234), outline=(210, 210, 214))
    d.ellipse([w - 75, 93, w - 45, 123], fill=(255, 255, 255), outline=(200, 200, 204))
    d.text((16, 142), "Automatically back up your data when this iPhone\nis connected to power, locked and on Wi-Fi.",
           font=font(11), fill=(109, 109, 114))
    # A red ring around the switch.
    d.ellipse([w - 96, 78, w - 2, 138], outline=(230, 30, 30), width=4)
    d.text((w - 150, 190), "Turn it off", font=font(18, True), fill=(230, 30, 30))
    img.save(os.path.join(out, "close_icloudbk.jpg"), quality=90)


def itunes_encrypt(out):
    w, h = 480, 300
    img = Image.new("RGB", (w, h), (255, 255, 255))
    d = ImageDraw.Draw(img)
    d.rectangle([0, 0, w, 40], fill=(236, 236, 236))
    d.text((14, 11), "iPhone", font=font(16, True), fill=(40, 40, 40))
    d.text((20, 60), "Backups", font=font(18, True), fill=(0, 0, 0))
    d.text((40, 100), "Back up all of the data on your iPhone to this computer.", font=font(12), fill=(60, 60, 60))
    # The marked check box.
    d.rectangle([40, 140, 58, 158], outline=(90, 90, 90), width=2, fill=(255, 255, 255))
    d.line([43, 149, 48, 155], fill=(0, 0, 0), width=3)
    d.line([48, 155, 56, 142], fill=(0, 0, 0), width=3)
    d.text((68, 140), "Encrypt iPhone backup", font=font(14), fill=(0, 0, 0))
    d.text((68, 164), "This will allow account passwords, Health and\nHomeKit data to be backed up.", font=font(11),
           fill=(109, 109, 114))
    d.rounded_rectangle([30, 130, 260, 168], radius=10, outline=(230, 30, 30), width=4)
    d.text((40, 220), "Uncheck this option", font=font(18, True), fill=(230, 30, 30))
    img.save(os.path.join(out, "close_itunesbkenc.jpg"), quality=90)


RED = (230, 30, 30)
BLUE = (0, 122, 255)
GREY = (109, 109, 114)


def phone(w, h, screen_fill):
    """A phone seen from the front on a white ground, with room for a caption below it;
    returns the image, its drawer and the screen's box (left, top, right, bottom)."""
    img = Image.new("RGB", (w, h), (255, 255, 255))
    d = ImageDraw.Draw(img)
    body = [w // 2 - 110, 10, w // 2 + 110, h - 40]
    d.rounded_rectangle(body, radius=30, fill=(30, 30, 32))
    screen = (body[0] + 10, body[1] + 44, body[2] - 10, body[3] - 44)
    d.rectangle(screen, fill=screen_fill)
    # Earpiece and home button.
    d.rounded_rectangle([w // 2 - 22, body[1] + 20, w // 2 + 22, body[1] + 26], radius=3, fill=(70, 70, 74))
    d.ellipse([w // 2 - 15, body[3] - 37, w // 2 + 15, body[3] - 7], outline=(90, 90, 94), width=2)
    return img, d, screen


def centred(d, x, y, text, f, fill):
    width = d.textlength(text, font=f)
    d.text((x - width / 2, y), text, font=f, fill=fill)


def trust(out):
    img, d, (left, top, right, bottom) = phone(320, 470, (92, 92, 98))
    cx = (left + right) // 2
    # The home screen dimmed behind the alert: rows of app icons.
    for row in range(5):
        for col in range(4):
            x = left + 14 + col * 48
            y = top + 16 + row * 58
            d.rounded_rectangle([x, y, x + 34, y + 34], radius=8, fill=(120, 120, 128))
    box = [left + 10, top + 92, right - 10, top + 262]
    d.rounded_rectangle(box, radius=12, fill=(242, 242, 247))
    centred(d, cx, box[1] + 14, "Trust This Computer?", font(14, True), (0, 0, 0))
    y = box[1] + 40
    for line in ("Your settings and data will be", "accessible from this computer", "when connected."):
        centred(d, cx, y, line, font(11), (0, 0, 0))
        y += 16
    split = box[1] + 112
    d.line([box[0], split, box[2], split], fill=(200, 200, 204))
    d.line([cx, split, cx, box[3]], fill=(200, 200, 204))
    centred(d, (box[0] + cx) // 2, split + 18, "Trust", font(14, True), BLUE)
    centred(d, (cx + box[2]) // 2, split + 18, "Don't Trust", font(13), BLUE)
    # A red ring around "Trust".
    d.ellipse([box[0] - 6, split + 4, cx + 6, box[3] + 10], outline=RED, width=4)
    centred(d, cx, img.height - 28, "Tap \"Trust\"", font(13, True), RED)
    img.save(os.path.join(out, "trust_iphone.png"), optimize=True)


def kill_wa(out):
    img, d, (left, top, right, bottom) = phone(320, 470, (44, 44, 50))
    cx = (left + right) // 2
    # Two cards of the app switcher: Messages behind, WhatsApp in front and pushed up.
    back = [left + 14, top + 70, right - 40, bottom - 40]
    d.rounded_rectangle(back, radius=12, fill=(235, 235, 240))
    card = [left + 34, top + 30, right - 14, bottom - 86]
    d.rounded_rectangle(card, radius=12, fill=(236, 229, 221))
    d.rounded_rectangle([card[0], card[1], card[2], card[1] + 36], radius=12, fill=(7, 94, 84))
    d.rectangle([card[0], card[1] + 24, card[2], card[1] + 36], fill=(7, 94, 84))
    d.text((card[0] + 10, card[1] + 10), "WhatsApp", font=font(13, True), fill=(255, 255, 255))
    # Chat bubbles on the card.
    y = card[1] + 50
    for i, width in enumerate((110, 80, 130, 70, 100)):
        if i % 2:
            d.rounded_rectangle([card[2] - 10 - width, y, card[2] - 10, y + 20], radius=8, fill=(220, 248, 198))
        else:
            d.rounded_rectangle([card[0] + 10, y, card[0] + 10 + width, y + 20], radius=8, fill=(255, 255, 255))
        y += 30
    # The swipe: a finger mark below the card and an arrow up.
    ax = (card[0] + card[2]) // 2
    d.line([ax, bottom - 20, ax, card[3] + 8], fill=RED, width=5)
    d.polygon([(ax - 12, card[3] + 18), (ax + 12, card[3] + 18), (ax, card[3] + 2)], fill=RED)
    d.ellipse([ax - 10, bottom - 30, ax + 10, bottom - 10], outline=RED, width=3)
    centred(d, cx, img.height - 28, "Swipe up to close WhatsApp", font(13, True), RED)
    img.save(os.path.join(out, "kill_wa.png"), optimize=True)


def skip_transfer(out):
    img, d, (left, top, right, bottom) = phone(320, 470, (255, 255, 255))
    cx = (left + right) // 2
    d.text((left + 8, top + 10), "< Back", font=font(11), fill=BLUE)
    centred(d, cx, top + 36, "Apps & Data", font(17, True), (0, 0, 0))
    y = top + 68
    for line in ("Choose how to bring your apps", "and data to this iPhone."):
        centred(d, cx, y, line, font(10), GREY)
        y += 14
    y = top + 112
    choices = ("Restore from iCloud Backup", "Restore from Mac or PC", "Move Data from Android",
               "Don't Transfer Apps & Data")
    for i, text in enumerate(choices):
        d.line([left + 8, y, right, y], fill=(220, 220, 224))
        d.text((left + 12, y + 12), text, font=font(11, i == len(choices) - 1), fill=BLUE)
        d.text((right - 16, y + 11), ">", font=font(12), fill=(199, 199, 204))
        if i == len(choices) - 1:
            d.rounded_rectangle([left + 2, y + 2, right - 2, y + 38], radius=10, outline=RED, width=4)
        y += 40
    d.line([left + 8, y, right, y], fill=(220, 220, 224))
    centred(d, cx, img.height - 28, "Choose this option", font(13, True), RED)
    img.save(os.path.join(out, "skip-transfer-app-data.jpg"), quality=90)


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else "resources/res"
    os.makedirs(target, exist_ok=True)
    icloud(target)
    itunes_encrypt(target)
    trust(target)
    kill_wa(target)
    skip_transfer(target)
