#!/usr/bin/python3
"""Writes the small label-image fixtures of the zpl tests (run with Debian's python3 + PIL).

Every picture shows the same 45 x 37 pattern; pattern.txt holds what it must print ('#' black).
Run again only to change them: the outputs are committed.
"""
import struct
import subprocess
import zlib

from PIL import Image

W, H = 45, 37


def level(x, y):
    """8-bit grey of the pattern: frame, block, bars, and greys either side of the threshold."""
    if x < 2 or y < 2 or x >= W - 2 or y >= H - 2:
        return 0
    if 5 <= x < 15 and 5 <= y < 15:
        return 0
    if 20 <= x < 40 and 5 <= y < 15 and (x // 4) % 2 == 0:
        return 0
    if 5 <= x < 20 and 20 <= y < 32:
        return 100  # dark grey: prints
    if 24 <= x < 40 and 20 <= y < 32:
        return 160  # light grey: stays blank
    return 255


grey = [[level(x, y) for x in range(W)] for y in range(H)]
with open("pattern.txt", "w") as f:
    for row in grey:
        f.write("".join("#" if v < 128 else "." for v in row) + "\n")

rgb = Image.new("RGB", (W, H))
rgb.putdata([(v, v, v) for row in grey for v in row])
rgb.save("pattern.png")
rgb.save("pattern.jpg", quality=95, subsampling=0)
rgb.save("pattern_bottom_up.bmp")  # PIL writes 24-bit rows bottom-up
rgb.save("pattern.tif")
subprocess.run(["/usr/bin/convert", "pattern.png", "-interlace", "PNG", "pattern_interlaced.png"], check=True)
subprocess.run(["/usr/bin/convert", "pattern.png", "-colorspace", "Gray", "-depth", "16", "pattern_16bit.tif"], check=True)
rgb.convert("L").save("pattern_gray.jpg", quality=95)
rgb.quantize(colors=4).save("pattern_palette.tif", compression="tiff_lzw")
rgb.convert("CMYK").save("pattern_cmyk.jpg", quality=95)
bilevel = rgb.convert("1", dither=Image.Dither.NONE)
bilevel.save("pattern_1bit.bmp")
bilevel.save("pattern_g4.tif", compression="group4")

# Black ink on a transparent background: the background must print white, not black.
ink = [v < 128 for row in grey for v in row]
t = Image.new("RGBA", (W, H))
t.putdata([(0, 0, 0, 255) if i else (0, 0, 0, 0) for i in ink])
t.save("pattern_transparent.png")

# Paletted GIF whose transparent index is black: its pixels must print white.
p = Image.new("P", (W, H))
p.putpalette([0, 0, 0, 0, 0, 0, 255, 255, 255] + [0] * (256 * 3 - 9))
p.putdata([1 if i else 0 for i in ink])
p.save("pattern_transparent.gif", transparency=0)


def bmp(name, bpp, rows, palette=b"", masks=None, top_down=False, v4=False):
    header = 108 if v4 else 40
    compression = 3 if masks else 0
    extra = b"" if v4 or not masks else struct.pack("<3I", *masks[:3])
    data = b"".join(r + b"\0" * (-len(r) % 4) for r in (rows if top_down else rows[::-1]))
    offset = 14 + header + len(extra) + len(palette)
    info = struct.pack("<IiiHHIIiiII", header, W, -H if top_down else H, 1, bpp, compression,
                       len(data), 2835, 2835, len(palette) // 4, 0)
    if v4:
        info += struct.pack("<4I", *masks) + b"\0" * (header - 56)
    with open(name, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + extra +
                palette + data)


def pack_bits(bits, bpp):
    out, acc, n = bytearray(), 0, 0
    for b in bits:
        acc, n = acc << bpp | b, n + bpp
        if n == 8:
            out.append(acc)
            acc, n = 0, 0
    if n:
        out.append(acc << (8 - n))
    return bytes(out)


# 4-bit paletted, top-down; index 3 is missing from a 3-colour palette and must not occur.
pal = bytes([0, 0, 0, 0, 255, 255, 255, 0, 100, 100, 100, 0])
bmp("pattern_4bit_top_down.bmp", 4,
    [pack_bits([2 if v == 100 else (0 if v < 128 else 1) for v in row], 4) for row in grey],
    palette=pal, top_down=True)
# 16-bit 5-6-5 through BITFIELDS.
bmp("pattern_565.bmp", 16,
    [b"".join(struct.pack("<H", (v >> 3) << 11 | (v >> 2) << 5 | (v >> 3)) for v in row) for row in grey],
    masks=(0xF800, 0x07E0, 0x001F))
# 32-bit with an alpha mask (V4 header), top-down: transparent black background, opaque ink.
bmp("pattern_alpha_top_down.bmp", 32,
    [b"".join(struct.pack("<I", 0xFF000000 if v < 128 else 0) for v in row) for row in grey],
    masks=(0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000), top_down=True, v4=True)

# A 16-bit grey PNG of one row: 32767 is just dark enough to print, 32768 just light enough not to.
g16 = Image.new("I;16", (4, 1))
g16.putdata([32767, 32768, 0, 65535])
g16.save("grey16.png")


# Headers that declare 60000 x 60000 pixels, followed by almost nothing.
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


with open("huge.png", "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 60000, 60000, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\0" * 100)) + chunk(b"IEND", b""))
with open("huge.gif", "wb") as f:
    f.write(b"GIF89a" + struct.pack("<HHBBB", 60000, 60000, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff" +
            b"," + struct.pack("<HHHHB", 0, 0, 60000, 60000, 0) + b"\x02\x02\x44\x01\x00;")
with open("huge.bmp", "wb") as f:
    f.write(b"BM" + struct.pack("<IHHI", 62, 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, 60000, 60000, 1, 24, 0, 0, 0, 0, 0, 0) + b"\0" * 8)
with open("huge.jpg", "wb") as f:
    src = open("pattern_gray.jpg", "rb").read()
    i = src.index(b"\xff\xc0")
    f.write(src[:i + 5] + struct.pack(">HH", 60000, 60000) + src[i + 9:])
with open("huge.tif", "wb") as f:
    tags = [(256, 4, 1, 60000), (257, 4, 1, 60000), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
            (273, 4, 1, 8), (277, 3, 1, 1), (278, 4, 1, 60000), (279, 4, 1, 3600000000)]
    ifd = struct.pack("<H", len(tags)) + b"".join(struct.pack("<HHII", *t) for t in tags) + b"\0" * 4
    f.write(b"II*\0" + struct.pack("<I", 8) + ifd)
