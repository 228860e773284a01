#!/usr/bin/python3
"""Draws the window's art into window/art/: the background texture, the program
icon and the two button glyphs with their greyed disabled images, at 18 pixels
for 96 dpi and at 27 and 36 pixels for 144 and 192 dpi.

The files are committed; run this only to change the art. Needs Debian's
python3-pil. The drawing is seeded, so a rerun gives the same pictures.
"""
import math
import os
import random

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageOps

ART = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "window", "art")
SUPERSAMPLE = 8  # small pictures are drawn large and shrunk, for smooth edges


def clouds(size, scale, seed):
    """Grey noise blurred to soft blobs of about `scale` pixels."""
    random.seed(seed)
    small = max(2, size // scale)
    noise = Image.new("L", (small, small))
    noise.putdata([random.randint(0, 255) for _ in range(small * small)])
    return noise.resize((size, size), Image.BICUBIC).filter(ImageFilter.GaussianBlur(scale / 4))


def background():
    """600 x 600 pale blue texture: soft clouds, a faint weave and fine grain."""
    size = 600
    soft = ImageChops.add(clouds(size, 120, 1), clouds(size, 30, 2), scale=2)
    grain = Image.effect_noise((size, size), 24).filter(ImageFilter.GaussianBlur(0.6))
    weave = Image.new("L", (size, size), 128)
    pixels = weave.load()
    for y in range(size):
        for x in range(size):
            pixels[x, y] = int(128 + 10 * math.sin((x + y) / 3.0) * math.sin((x - y) / 5.0))
    shade = ImageOps.autocontrast(
        ImageChops.add(ImageChops.add(soft, weave, scale=2), grain, scale=2), cutoff=1)
    low, high = (200, 218, 238), (228, 238, 250)
    lut = []
    for channel in range(3):
        lut += [int(low[channel] + (high[channel] - low[channel]) * i / 255) for i in range(256)]
    picture = Image.merge("RGB", (shade, shade, shade)).point(lut)
    picture.save(os.path.join(ART, "background.jpg"), quality=88, optimize=True)


def shrink(big, size):
    return big.resize((size, size), Image.LANCZOS)


def icon():
    """32 x 32 program icon: two folders, the second filled from the first by an arrow."""
    s = 32 * SUPERSAMPLE
    big = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(big)
    u = SUPERSAMPLE

    def folder(x, y, fill, edge):
        d.rounded_rectangle((x, y, x + 14 * u, y + 4 * u), radius=u, fill=fill, outline=edge, width=u)
        d.rounded_rectangle((x, y + 2 * u, x + 20 * u, y + 16 * u), radius=u, fill=fill, outline=edge,
                            width=u)

    folder(1 * u, 2 * u, (96, 150, 214, 255), (30, 60, 120, 255))
    folder(11 * u, 14 * u, (240, 200, 90, 255), (120, 84, 20, 255))
    arrow = [(6, 20), (6, 26), (9, 26), (9, 29), (14, 24), (9, 19), (9, 22), (8, 22), (8, 20)]
    d.polygon([(x * u, y * u) for x, y in arrow], fill=(40, 150, 60, 255), outline=(10, 80, 20, 255))
    shrink(big, 32).save(os.path.join(ART, "icon-32.png"))
    shrink(big, 48).save(os.path.join(ART, "icon-48.png"))


def greyed(glyph):
    """The disabled image: the glyph in light grey with a white emboss below right."""
    alpha = glyph.getchannel("A")
    result = Image.new("RGBA", glyph.size, (0, 0, 0, 0))
    white = Image.new("RGBA", glyph.size, (255, 255, 255, 255))
    grey = Image.new("RGBA", glyph.size, (128, 128, 128, 255))
    result.paste(white, (1, 1), alpha)
    result.paste(grey, (0, 0), alpha)
    return result


GLYPH_SIZES = (18, 27, 36)  # 96, 144 and 192 dpi


def glyph(name, draw):
    """Draws the glyph on an 18-unit grid, once for each size, so every size is sharp."""
    for size in GLYPH_SIZES:
        s = size * SUPERSAMPLE
        big = Image.new("RGBA", (s, s), (0, 0, 0, 0))
        draw(ImageDraw.Draw(big), s / 18)
        small = shrink(big, size)
        small.save(os.path.join(ART, "%s-%d.png" % (name, size)))
        greyed(small).save(os.path.join(ART, "%s-%d-disabled.png" % (name, size)))


def red_cross(d, u):
    for width, colour in ((5 * u, (110, 0, 0, 255)), (3 * u, (220, 30, 30, 255))):
        d.line((3 * u, 3 * u, 15 * u, 15 * u), fill=colour, width=round(width))
        d.line((15 * u, 3 * u, 3 * u, 15 * u), fill=colour, width=round(width))


def green_check(d, u):
    points = [(2 * u, 10 * u), (7 * u, 15 * u), (16 * u, 3 * u)]
    for width, colour in ((5 * u, (0, 90, 0, 255)), (3 * u, (40, 180, 40, 255))):
        d.line(points, fill=colour, width=round(width), joint="curve")


if __name__ == "__main__":
    import sys
    os.makedirs(ART, exist_ok=True)
    # "glyphs" redraws only the button glyphs.
    if sys.argv[1:] != ["glyphs"]:
        background()
        icon()
    glyph("abort", red_cross)
    glyph("ok", green_check)
