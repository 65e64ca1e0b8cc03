"""Writes the benchmark's label images: 4 x 6 inch shipping labels at 203 and 300 dpi, a landscape
one, a photo-like grey one and one on a transparent background, each as PNG, JPEG, GIF, BMP and
TIFF. Deterministic (fixed seed). Run with Debian's python3 (it has PIL): make_images.py OUTDIR
"""

import os
import random
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
FONT_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"


def font(path, size):
    try:
        return ImageFont.truetype(path, size)
    except OSError:
        return ImageFont.load_default()


def shipping_label(width, height, dpi, mode="RGB", seed=1):
    """Text blocks, rules, a 1-D barcode and a 2-D code, laid out like a carrier label."""
    rnd = random.Random(seed)
    s = dpi / 203.0
    # Transparent white: readers that ignore alpha (32-bit BMP) still see paper.
    background = (255, 255, 255, 0) if mode == "RGBA" else "white"
    img = Image.new(mode, (width, height), background)
    d = ImageDraw.Draw(img)
    ink = (0, 0, 0, 255) if mode == "RGBA" else "black"
    px = lambda v: int(round(v * s))  # noqa: E731

    small, body, large = font(FONT, px(18)), font(FONT, px(24)), font(FONT_BOLD, px(44))
    d.rectangle([px(6), px(6), width - px(7), height - px(7)], outline=ink, width=px(4))
    d.multiline_text((px(24), px(20)), "TALLOW GOODS\n12 MILL LANE UNIT 4\nPORTLAND OR 97201",
                     font=body, fill=ink, spacing=px(4))
    d.text((width - px(220), px(20)), "2 LBS  1 OF 1", font=body, fill=ink)
    d.line([px(6), px(130), width - px(7), px(130)], fill=ink, width=px(3))
    d.text((px(24), px(145)), "SHIP TO:", font=small, fill=ink)
    d.multiline_text((px(60), px(175)),
                     "ALEXANDRIA MONTGOMERY\n1600 MAIN STREET\nSAN FRANCISCO CA 94107",
                     font=large, fill=ink, spacing=px(6))
    d.line([px(6), px(365), width - px(7), px(365)], fill=ink, width=px(3))

    # A 2-D code: random modules in a square with finder corners.
    modules, m = 33, px(6)
    ox, oy = px(24), px(385)
    for y in range(modules):
        for x in range(modules):
            if rnd.random() < 0.5:
                d.rectangle([ox + x * m, oy + y * m, ox + (x + 1) * m - 1, oy + (y + 1) * m - 1],
                            fill=ink)
    for cx, cy in ((0, 0), (modules - 7, 0), (0, modules - 7)):
        d.rectangle([ox + cx * m, oy + cy * m, ox + (cx + 7) * m - 1, oy + (cy + 7) * m - 1],
                    outline=ink, width=m)
    d.multiline_text((px(260), px(395)), "PRIORITY\nOVERNIGHT\nTRK 1Z999AA1",
                     font=large, fill=ink, spacing=px(8))
    d.line([px(6), px(610), width - px(7), px(610)], fill=ink, width=px(6))

    # A 1-D barcode: bars and spaces of 1-4 modules.
    x, bar = px(40), max(2, px(3))
    top, bottom = px(640), px(900)
    black = True
    while x < width - px(60):
        w = rnd.randint(1, 4) * bar
        if black:
            d.rectangle([x, top, x + w - 1, bottom], fill=ink)
        x += w
        black = not black
    d.text((px(200), px(910)), "(420) 94107 (92) 1 2345 6789 0123 4567", font=body, fill=ink)
    d.line([px(6), px(960), width - px(7), px(960)], fill=ink, width=px(3))
    lines = ["REF1: ORDER SO-10042", "REF2: DEPT 7 / DOCK B", "BILLING: P/P",
             "DESC: HOUSEWARES, STONEWARE MUGS"]
    d.multiline_text((px(24), px(975)), "\n".join(lines), font=small, fill=ink, spacing=px(6))
    d.text((px(24), height - px(60)), "XOL 24.03.05   NV45 22.0A 04/2024", font=small, fill=ink)
    return img


def photo(width, height, seed=2):
    """Smooth shading, soft shapes and grain: the worst case for run-length coding."""
    rnd = random.Random(seed)
    img = Image.linear_gradient("L").resize((width, height)).rotate(20, expand=False, fillcolor=128)
    d = ImageDraw.Draw(img)
    for _ in range(40):
        x, y, r = rnd.randrange(width), rnd.randrange(height), rnd.randint(20, 250)
        d.ellipse([x - r, y - r, x + r, y + r], fill=rnd.randint(0, 255))
    img = img.filter(ImageFilter.GaussianBlur(12))
    noise = Image.effect_noise((width, height), 48)
    return Image.blend(img, noise, 0.25)


def save_all(img, out, name):
    base = os.path.join(out, name)
    img.save(base + ".png")
    flat = img
    if img.mode == "RGBA":
        flat = Image.new("RGB", img.size, "white")
        flat.paste(img, mask=img.getchannel("A"))
    flat.save(base + ".jpg", quality=90)
    if img.mode == "RGBA":
        # Transparent pixels take palette entry 255.
        alpha = img.getchannel("A")
        gif = img.convert("RGB").convert("P", palette=Image.ADAPTIVE, colors=255)
        gif.paste(255, mask=alpha.point(lambda a: 255 if a < 128 else 0))
        gif.save(base + ".gif", transparency=255)
    elif img.mode == "L":
        img.convert("P").save(base + ".gif")
    else:
        img.convert("P", palette=Image.ADAPTIVE, colors=256).save(base + ".gif")
    img.save(base + ".bmp")
    img.save(base + ".tif", compression="tiff_lzw")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    save_all(shipping_label(812, 1218, 203), out, "label-203dpi")
    save_all(shipping_label(1200, 1800, 300), out, "label-300dpi")
    save_all(shipping_label(1200, 1800, 300, seed=3).rotate(90, expand=True), out,
             "landscape-300dpi")
    save_all(photo(1200, 1800), out, "photo-300dpi")
    save_all(shipping_label(812, 1218, 203, mode="RGBA", seed=4), out, "alpha-203dpi")


if __name__ == "__main__":
    main()
