#!/usr/bin/python3
"""Draws the editor's pictures into resources/ as PNG files.

    /usr/bin/python3 tools/artwork/make_icons.py [output folder]

The icons are white line drawings on a transparent ground (the editor tints
and frames them), the header is the banner of the feedback dialog, and the
two hands are the pointer pictures of the pan tool. Everything is drawn at
four times the size and reduced, so edges are smooth; the output depends only
on this script, Pillow and the Quicksand font of the fonts-quicksand package.
"""

import math
import os
import sys

from PIL import Image, ImageDraw, ImageFont

SUPER = 4  # drawing scale before the reduction
ICON = 96  # side of the tool and scale icons
HAND = 144  # side of the pointer pictures
HEADER = (758, 185)
WHITE = (255, 255, 255, 255)
BLACK = (20, 20, 20, 255)
BLUE = (6, 99, 219, 255)  # the editor's action colour
FONT = "/usr/share/fonts/truetype/quicksand/Quicksand-Regular.ttf"


class Canvas:
    """A picture drawn in units of the final size."""

    def __init__(self, width, height, ground=(0, 0, 0, 0)):
        self.size = (width, height)
        self.image = Image.new("RGBA", (width * SUPER, height * SUPER), ground)
        self.draw = ImageDraw.Draw(self.image)

    @staticmethod
    def scaled(points):
        return [(x * SUPER, y * SUPER) for x, y in points]

    def line(self, points, width, colour=WHITE):
        self.draw.line(self.scaled(points), fill=colour, width=int(width * SUPER), joint="curve")
        for x, y in points[:: len(points) - 1] if len(points) > 1 else points:
            self.dot(x, y, width / 2, colour)

    def dot(self, x, y, radius, colour=WHITE):
        r = radius * SUPER
        self.draw.ellipse([x * SUPER - r, y * SUPER - r, x * SUPER + r, y * SUPER + r], fill=colour)

    def circle(self, x, y, radius, width, colour=WHITE):
        r = radius * SUPER
        self.draw.ellipse([x * SUPER - r, y * SUPER - r, x * SUPER + r, y * SUPER + r],
                          outline=colour, width=int(width * SUPER))

    def arc(self, x, y, radius, start, end, width, colour=WHITE):
        r = radius * SUPER
        self.draw.arc([x * SUPER - r, y * SUPER - r, x * SUPER + r, y * SUPER + r], start, end,
                      fill=colour, width=int(width * SUPER))

    def polygon(self, points, colour=WHITE, outline=None, width=0):
        self.draw.polygon(self.scaled(points), fill=colour, outline=outline,
                          width=int(width * SUPER))

    def rounded(self, box, radius, colour=WHITE, outline=None, width=0):
        self.draw.rounded_rectangle([v * SUPER for v in box], radius * SUPER, fill=colour,
                                    outline=outline, width=int(width * SUPER))

    def save(self, path):
        self.image.resize(self.size, Image.Resampling.LANCZOS).save(path, optimize=False)


def arrow_head(canvas, x, y, angle, length):
    """A filled arrow head pointing along `angle` (degrees, screen axes)."""
    a = math.radians(angle)
    tip = (x + math.cos(a) * length * 0.6, y + math.sin(a) * length * 0.6)
    left = (x + math.cos(a + 2.3) * length * 0.6, y + math.sin(a + 2.3) * length * 0.6)
    right = (x + math.cos(a - 2.3) * length * 0.6, y + math.sin(a - 2.3) * length * 0.6)
    canvas.polygon([tip, left, right])


def draw_swap(c):
    # Two half circles chasing each other: the mask turned inside out.
    c.arc(48, 48, 30, 200, 340, 7)
    arrow_head(c, 76.2, 37.7, 120, 26)
    c.arc(48, 48, 30, 20, 160, 7)
    arrow_head(c, 19.8, 58.3, 300, 26)


def draw_zoom(c):
    c.circle(40, 40, 24, 7)
    c.line([(58, 58), (82, 82)], 11)
    c.line([(30, 40), (50, 40)], 5)
    c.line([(40, 30), (40, 50)], 5)


def draw_brush(c):
    c.line([(80, 14), (50, 50)], 8)  # handle
    c.polygon([(44, 48), (54, 58), (46, 66), (36, 56)])  # ferrule
    c.polygon([(36, 58), (44, 66), (30, 84), (12, 88), (18, 70)])  # bristles


def draw_eraser(c):
    body = [(58, 14), (86, 42), (46, 82), (18, 54)]
    c.polygon(body, colour=None, outline=WHITE, width=6)
    c.polygon([(38, 34), (66, 62), (46, 82), (18, 54)])  # the rubbing end
    c.line([(44, 82), (84, 82)], 5)


def draw_delete(c):
    c.line([(20, 24), (76, 24)], 7)
    c.line([(38, 16), (58, 16)], 7)
    c.polygon([(26, 32), (70, 32), (65, 84), (31, 84)], colour=None, outline=WHITE, width=6)
    for x in (39, 48, 57):
        c.line([(x, 42), (x, 74)], 4)


def person(c, cx, head_y, head_r, shoulder_w, body_to, legs):
    """A figure: head, shoulders and, for the full figure, arms and legs."""
    c.dot(cx, head_y, head_r)
    top = head_y + head_r * 1.35
    c.rounded([cx - shoulder_w / 2, top, cx + shoulder_w / 2, body_to], shoulder_w * 0.35)
    if legs:
        w = shoulder_w * 0.22
        c.line([(cx - w, body_to - 2), (cx - w * 1.6, 90)], w * 1.4)
        c.line([(cx + w, body_to - 2), (cx + w * 1.6, 90)], w * 1.4)


def draw_face1(c):
    # Close-up: the head fills the picture.
    c.dot(48, 40, 26)
    c.rounded([10, 70, 86, 120], 30)


def draw_face2(c):
    # Half-length: head and upper body.
    person(c, 48, 26, 14, 52, 100, False)


def draw_face3(c):
    # Full-length: the whole figure.
    person(c, 48, 14, 9, 26, 60, True)


def draw_noface(c):
    c.circle(48, 40, 22, 6)
    c.arc(48, 100, 36, 200, 340, 6)
    c.line([(16, 84), (80, 12)], 7)


def hand(c, closed):
    """A pointer hand seen from the back: white with a dark outline."""
    outline = 7
    fingers = [(-36, 52), (-13, 60), (11, 58), (33, 48)] if not closed else \
        [(-33, 14), (-11, 17), (11, 16), (32, 12)]
    cx, palm_top = 72, 70 if not closed else 62
    finger_w = 19
    for offset, length in fingers:
        x = cx + offset
        c.rounded([x - finger_w / 2, palm_top - length, x + finger_w / 2, palm_top + 16],
                  finger_w / 2, colour=WHITE, outline=BLACK, width=outline / 2)
    # The thumb: a thick stroke, outline first.
    thumb = [(cx - 30, palm_top + 30), (cx - 58, palm_top + 2)] if not closed else \
        [(cx - 30, palm_top + 34), (cx - 50, palm_top + 18)]
    c.line(thumb, finger_w + outline, BLACK)
    c.line(thumb, finger_w, WHITE)
    c.rounded([cx - 46, palm_top, cx + 44, palm_top + 62], 26, colour=WHITE, outline=BLACK,
              width=outline / 2)
    # The finger bottoms show over the palm as short creases.
    for offset, _ in fingers[:3]:
        x = cx + offset + finger_w / 2 + 1
        c.line([(x, palm_top + 2), (x, palm_top + 16)], 2.5, BLACK)


def draw_header(c, path):
    w, h = HEADER
    # A dark ground that lightens towards the right, and a blue rule.
    for x in range(w * SUPER):
        v = int(32 + 24 * x / (w * SUPER))
        c.draw.line([(x, 0), (x, h * SUPER)], fill=(v, v, v + 4, 255))
    c.draw.rectangle([0, (h - 8) * SUPER, w * SUPER, h * SUPER], fill=BLUE)
    font = ImageFont.truetype(FONT, 64 * SUPER)
    small = ImageFont.truetype(FONT, 26 * SUPER)
    c.draw.text((40 * SUPER, 34 * SUPER), "Morvalinde Velk", font=font, fill=(235, 235, 235, 255))
    c.draw.text((44 * SUPER, 120 * SUPER), "portrait retouching", font=small,
                fill=(170, 170, 175, 255))
    # Three soft dots, the blemishes the product takes away.
    for i, (x, y, r) in enumerate([(640, 64, 26), (690, 112, 16), (616, 128, 10)]):
        shade = 120 + 40 * i
        c.dot(x, y, r, (shade, shade, shade + 10, 255))
    c.save(path)


ICONS = {
    "swap": draw_swap,
    "zoom": draw_zoom,
    "brush": draw_brush,
    "eraser": draw_eraser,
    "delete": draw_delete,
    "face1": draw_face1,
    "face2": draw_face2,
    "face3": draw_face3,
    "noface": draw_noface,
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "resources")
    os.makedirs(out, exist_ok=True)
    for name, draw in ICONS.items():
        canvas = Canvas(ICON, ICON)
        draw(canvas)
        canvas.save(os.path.join(out, name + ".png"))
    for name, closed in (("HandOpen144", False), ("HandClosed144", True)):
        canvas = Canvas(HAND, HAND)
        hand(canvas, closed)
        canvas.save(os.path.join(out, name + ".png"))
    draw_header(Canvas(*HEADER), os.path.join(out, "header.png"))


if __name__ == "__main__":
    main()
