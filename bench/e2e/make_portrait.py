"""Makes the end-to-end benchmark's photo: the sample portrait enlarged to 4000 rows,
widened to 6000 x 4000 with its edge columns mirrored, film grain over it, and red
spots and moles of a few sizes planted on the skin. Prints the planted spots as JSON.

    /usr/bin/python3 make_portrait.py SAMPLE.jpg OUT.jpg
"""
import json
import sys

import cv2
import numpy as np

WIDTH, HEIGHT = 6000, 4000
GRAIN_SIGMA = 0.018  # of full scale, before the grain is softened
# Skin places in the sample's own 512 x 600 pixels: cheeks, forehead, chin, jaw.
SKIN = [(212, 245), (228, 272), (310, 244), (322, 268), (268, 306), (246, 300),
        (250, 158), (298, 160), (275, 150), (205, 290), (335, 290), (287, 318)]
# Radius in pixels of the big photo, and kind; cycled over the places.
SPOTS = [(5, "red"), (9, "mole"), (14, "red"), (22, "red"), (8, "red"), (30, "mole")]
COLOURS = {"red": (0.80, 0.22, 0.20), "mole": (0.28, 0.16, 0.10)}  # RGB


def enlarge(photo):
    scale = HEIGHT / photo.shape[0]
    width = int(round(photo.shape[1] * scale))
    big = cv2.resize(photo, (width, HEIGHT), interpolation=cv2.INTER_CUBIC)
    left = (WIDTH - width) // 2
    right = WIDTH - width - left
    return cv2.copyMakeBorder(big, 0, 0, left, right, cv2.BORDER_REFLECT_101), scale, left


def add_grain(rgb, rng):
    noise = rng.normal(0.0, GRAIN_SIGMA, rgb.shape[:2]).astype(np.float32)
    noise = cv2.GaussianBlur(noise, (0, 0), 0.8)
    # Mostly luminance grain, a little per channel.
    colour = rng.normal(0.0, GRAIN_SIGMA / 3, rgb.shape).astype(np.float32)
    return rgb + noise[..., None] + colour


def plant(rgb, x, y, radius, kind):
    colour = np.array(COLOURS[kind], np.float32)
    r = int(radius * 2)
    y0, y1 = max(y - r, 0), min(y + r + 1, rgb.shape[0])
    x0, x1 = max(x - r, 0), min(x + r + 1, rgb.shape[1])
    yy, xx = np.mgrid[y0:y1, x0:x1]
    d2 = ((xx - x) ** 2 + (yy - y) ** 2) / float(radius * radius)
    # Soft edge: full colour inside the radius, fading over half a radius.
    weight = np.clip(1.5 - np.sqrt(d2), 0.0, 1.0)[..., None] * (0.9 if kind == "red" else 0.95)
    patch = rgb[y0:y1, x0:x1]
    rgb[y0:y1, x0:x1] = patch * (1 - weight) + colour * weight


def main():
    sample, out = sys.argv[1], sys.argv[2]
    bgr = cv2.imread(sample, cv2.IMREAD_COLOR)
    if bgr is None:
        sys.exit("cannot read " + sample)
    rgb = cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB).astype(np.float32) / 255.0
    rgb, scale, left = enlarge(rgb)
    rng = np.random.default_rng(20261215)
    rgb = add_grain(rgb, rng)
    spots = []
    for i, (sx, sy) in enumerate(SKIN):
        radius, kind = SPOTS[i % len(SPOTS)]
        x, y = int(round(left + sx * scale)), int(round(sy * scale))
        plant(rgb, x, y, radius, kind)
        spots.append({"x": x, "y": y, "radius": radius, "kind": kind})
    bgr = cv2.cvtColor(np.clip(rgb, 0.0, 1.0), cv2.COLOR_RGB2BGR)
    if not cv2.imwrite(out, np.round(bgr * 255).astype(np.uint8), [cv2.IMWRITE_JPEG_QUALITY, 95]):
        sys.exit("cannot write " + out)
    print(json.dumps(spots))


if __name__ == "__main__":
    main()
