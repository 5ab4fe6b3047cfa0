#!/usr/bin/env python3
"""Draws the two pictures of the backup-settings warnings.

  python3 scripts/draw_device_pictures.py resources/res

close_icloudbk.jpg: the phone's iCloud Backup setting with its switch turned off.
close_itunesbkenc.jpg: the computer's device page with "Encrypt iPhone backup" marked.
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


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else "resources/res"
    os.makedirs(target, exist_ok=True)
    icloud(target)
    itunes_encrypt(target)
