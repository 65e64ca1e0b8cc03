#!/usr/bin/python3
"""Draws the product's own images: the bar logo (358 x 53) and the paper-texture tiles
(256 x 256 and 512 x 512). Run with Debian's python3 (python3-pil) from assets/; the results are
committed, so the build does not need PIL."""

import random

from PIL import Image, ImageDraw, ImageFilter, ImageFont

ORANGE = (242, 133, 34, 255)
BLUE = (35, 87, 151, 255)
BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
BOOK = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def mark(draw, x, y, s):
    """A label tag with a bird's head cut out of it, s pixels high, top-left at (x, y)."""
    w = s * 0.78
    r = s * 0.16
    draw.rounded_rectangle([x, y, x + w, y + s], radius=r, fill=ORANGE)
    # The tag's hole.
    draw.ellipse([x + w * 0.40, y + s * 0.08, x + w * 0.60, y + s * 0.22], fill=(255, 255, 255, 0))
    # Head and beak.
    cx, cy = x + w * 0.46, y + s * 0.56
    draw.ellipse([cx - s * 0.20, cy - s * 0.20, cx + s * 0.20, cy + s * 0.20], fill="white")
    draw.polygon([(cx + s * 0.17, cy - s * 0.06), (cx + s * 0.36, cy + s * 0.02),
                  (cx + s * 0.17, cy + s * 0.08)], fill="white")
    draw.ellipse([cx + s * 0.02, cy - s * 0.08, cx + s * 0.09, cy - s * 0.01], fill=ORANGE)


def logo():
    k = 4  # drawn large, then reduced for smooth edges
    im = Image.new("RGBA", (358 * k, 53 * k), (255, 255, 255, 0))
    d = ImageDraw.Draw(im)
    mark(d, 2 * k, 3 * k, 47 * k)
    d.text((46 * k, -2 * k), "Tallowbird", font=ImageFont.truetype(BOLD, 36 * k), fill=BLUE)
    d.text((48 * k, 38 * k), "PRINT SERVER", font=ImageFont.truetype(BOOK, 11 * k),
           fill=(110, 110, 110, 255))
    im.resize((358, 53), Image.LANCZOS).save("embed/logo1x.png", optimize=True)


def cardboard(size, seed):
    rnd = random.Random(seed)
    im = Image.new("L", (size, size), 200)
    px = im.load()
    for y in range(size):
        for x in range(size):
            px[x, y] = 196 + rnd.randint(-14, 14)
    im = im.filter(ImageFilter.GaussianBlur(0.8))
    # Fibres: short light and dark strokes, wrapped so the tile repeats without seams.
    d = ImageDraw.Draw(im)
    for _ in range(size * 3):
        x, y = rnd.randrange(size), rnd.randrange(size)
        dx, dy = rnd.randint(-9, 9), rnd.randint(-2, 2)
        shade = 196 + rnd.choice((-22, -16, 16, 22))
        for ox in (-size, 0, size):
            for oy in (-size, 0, size):
                d.line([(x + ox, y + oy), (x + dx + ox, y + dy + oy)], fill=shade)
    return im.convert("RGB")


if __name__ == "__main__":
    logo()
    cardboard(256, 1).save("embed/cardboard_flat.png", optimize=True)
    cardboard(512, 2).save("embed/cardboard_flat_@2X.png", optimize=True)
