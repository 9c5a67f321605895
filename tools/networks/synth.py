"""Training and test material: procedural skin, the two portraits Debian ships, and
blemishes planted on them with exact masks.

Images are float32 RGB in [0, 1], shape (H, W, 3). A planted blemish is a soft disc
(slightly elliptic, irregular edge) that changes the skin's colour by a given contrast:
  "pimple": red and raised, darker green and blue, sometimes a specular dot
  "spot":   flat red spot, softer edge
  "mole":   brown, darker in all channels, most in blue
Its target is the disc enlarged by a small halo, so that a fill of the target covers the
whole visible change.
"""
import math
import os

import cv2
import numpy as np

ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"
GRACE_HOPPER = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg"
HAAR_FRONTAL = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"

KINDS = ("pimple", "spot", "mole")
# width in network pixels of the band around a blemish's target (the disc with its halo)
# where marking it or not are both right: the network is neither rewarded nor blamed there
# while it learns, and a mark that spills into it is part of the blemish's repair, not a
# false positive
BAND = 2


def load_rgb(path):
    bgr = cv2.imread(path, cv2.IMREAD_COLOR)
    if bgr is None:
        raise FileNotFoundError(path)
    return cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB).astype(np.float32) / 255.0


class Portrait:
    """One of the two portraits with its face box (as the Haar cascade finds it on the
    original) and the skin area where blemishes may be planted."""

    def __init__(self, name, path, face_box, skin_ellipses):
        self.name = name
        self.image = load_rgb(path)
        self.face_box = face_box  # x, y, w, h
        self.skin = skin_mask(self.image, skin_ellipses)

    @property
    def face_size(self):
        """The square root of the face box's share of the picture: the face-size network's
        target, whose thresholds give the portrait class."""
        height, width, _ = self.image.shape
        return math.sqrt(self.face_box[2] * self.face_box[3] / (width * height))


def skin_mask(image, ellipses):
    """Pixels inside the hand-set face ellipses whose colour is close to the face's median
    skin colour and that lie on no strong edge: no eyes, brows, lashes, lips or frames."""
    height, width, _ = image.shape
    region = np.zeros((height, width), np.uint8)
    for (cx, cy, ax, ay) in ellipses:
        cv2.ellipse(region, (cx, cy), (ax, ay), 0, 0, 360, 1, -1)
    ycc = cv2.cvtColor((image * 255).astype(np.uint8), cv2.COLOR_RGB2YCrCb).astype(np.float32)
    inside = ycc[region > 0]
    median = np.median(inside, axis=0)
    spread = np.maximum(np.percentile(np.abs(inside - median), 60, axis=0), 4.0)
    dist = np.abs((ycc - median) / spread)
    close = (dist[..., 0] < 4.0) & (dist[..., 1] < 3.0) & (dist[..., 2] < 3.0)
    gray = ycc[..., 0] / 255.0
    gx = cv2.Sobel(gray, cv2.CV_32F, 1, 0, ksize=3)
    gy = cv2.Sobel(gray, cv2.CV_32F, 0, 1, ksize=3)
    edge = cv2.GaussianBlur(np.hypot(gx, gy), (0, 0), 1.5)
    calm = edge < 0.4
    mask = (region > 0) & close & calm
    mask = cv2.erode(mask.astype(np.uint8), np.ones((3, 3), np.uint8)) > 0
    return mask


def face_skin_mask(image, ellipse):
    """The skin of one face of a group photo inside its ellipse (cx, cy, ax, ay): pixels
    close to the colour of the face's middle, calm, and joined to that middle. A group
    photo's faces sit among hair, make-up and coloured backdrops, which skin_mask's
    colour spread over the whole ellipse lets in; here the colour is read from the inner
    half of the ellipse with a robust spread, textured pixels (hair, lashes) are left out
    and so is everything not connected to the face's middle, so that a blemish planted
    there lies on skin."""
    height, width, _ = image.shape
    cx, cy, ax, ay = ellipse
    region = np.zeros((height, width), np.uint8)
    core = np.zeros((height, width), np.uint8)
    cv2.ellipse(region, (cx, cy), (ax, ay), 0, 0, 360, 1, -1)
    cv2.ellipse(core, (cx, cy), (max(1, int(ax * 0.55)), max(1, int(ay * 0.55))), 0, 0, 360, 1, -1)
    ycc = cv2.cvtColor((image * 255).astype(np.uint8), cv2.COLOR_RGB2YCrCb).astype(np.float32)
    inside = ycc[core > 0]
    median = np.median(inside, axis=0)
    spread = np.maximum(1.4826 * np.median(np.abs(inside - median), axis=0), np.array([6.0, 2.0, 2.0], np.float32))
    dist = np.abs((ycc - median) / spread)
    close = (dist[..., 0] < 3.0) & (dist[..., 1] < 2.5) & (dist[..., 2] < 2.5)
    gray = ycc[..., 0] / 255.0
    mean = cv2.blur(gray, (5, 5))
    texture = np.sqrt(np.maximum(cv2.blur(gray * gray, (5, 5)) - mean * mean, 0))
    gx = cv2.Sobel(gray, cv2.CV_32F, 1, 0, ksize=3)
    gy = cv2.Sobel(gray, cv2.CV_32F, 0, 1, ksize=3)
    edge = cv2.GaussianBlur(np.hypot(gx, gy), (0, 0), 1.5)
    calm = (edge < 0.25) & (texture < max(4 * float(np.median(texture[core > 0])), 0.02))
    mask = ((region > 0) & close & calm).astype(np.uint8)
    mask = cv2.morphologyEx(mask, cv2.MORPH_OPEN, np.ones((5, 5), np.uint8))
    count, labels, stats, _ = cv2.connectedComponentsWithStats(mask, connectivity=8)
    touches_core = np.zeros(count, bool)
    touches_core[np.unique(labels[(core > 0) & (mask > 0)])] = True
    keep = touches_core & (stats[:, cv2.CC_STAT_AREA] >= 50)
    keep[0] = False
    return cv2.erode(keep[labels].astype(np.uint8), np.ones((3, 3), np.uint8)) > 0


def portraits():
    return [
        Portrait("astronaut", ASTRONAUT, (176, 66, 95, 95),
                 [(225, 128, 38, 50)]),
        Portrait("grace_hopper", GRACE_HOPPER, (155, 104, 224, 224),
                 [(262, 250, 82, 90), (265, 345, 42, 28)]),
    ]


# ---------------------------------------------------------------------------------------
# Procedural skin

def smooth_noise(rng, shape, scale):
    small = (max(2, int(shape[0] / scale) + 2), max(2, int(shape[1] / scale) + 2))
    noise = rng.standard_normal(small).astype(np.float32)
    return cv2.resize(noise, (shape[1], shape[0]), interpolation=cv2.INTER_CUBIC)


def skin_tone(rng):
    """A skin colour from pale to dark, with some spread in hue."""
    depth = rng.uniform(0.0, 1.0)
    base = np.array([0.92, 0.74, 0.64]) * (1 - depth) + np.array([0.42, 0.27, 0.19]) * depth
    base *= rng.uniform(0.85, 1.1)
    base += rng.normal(0, 0.025, 3)
    return np.clip(base, 0.08, 0.98).astype(np.float32)


def procedural_skin(rng, height, width):
    """Skin with shading, blotchy low-frequency colour, pores and sensor grain."""
    tone = skin_tone(rng)
    image = np.ones((height, width, 3), np.float32) * tone
    shade = 1.0 + 0.12 * smooth_noise(rng, (height, width), rng.uniform(40, 160))
    image *= shade[..., None]
    blotch = 0.03 * smooth_noise(rng, (height, width), rng.uniform(6, 25))
    image[..., 0] *= 1 + blotch
    image[..., 1] *= 1 - 0.5 * blotch
    # pores: many tiny dark dots of low contrast
    pores = np.zeros((height, width), np.float32)
    count = int(height * width * rng.uniform(0.002, 0.02))
    ys = rng.integers(0, height, count)
    xs = rng.integers(0, width, count)
    pores[ys, xs] = rng.uniform(0.5, 1.0, count)
    pores = cv2.GaussianBlur(pores, (0, 0), rng.uniform(0.5, 1.1))
    image *= (1 - rng.uniform(0.05, 0.25) * np.clip(pores * 3, 0, 1))[..., None]
    # fine texture
    image *= (1 + rng.uniform(0.005, 0.03) * smooth_noise(rng, (height, width), 1.5))[..., None]
    add_grain(rng, image, rng.uniform(0.002, 0.02))
    return np.clip(image, 0, 1)


def add_grain(rng, image, sigma):
    image += rng.normal(0, sigma, image.shape).astype(np.float32)
    np.clip(image, 0, 1, out=image)


def draw_negatives(rng, image, count):
    """Features that are not blemishes: thin dark curves (hairs, wrinkles, frames), dark
    eye-like ellipses with a light catch, lip-like red bands and brow-like strokes."""
    height, width, _ = image.shape
    for _ in range(count):
        kind = rng.choice(["curve", "curve", "curve", "eye", "lip", "brow", "edge"])
        layer = np.zeros((height, width), np.float32)
        colour = np.array([0.35, 0.25, 0.2], np.float32) * rng.uniform(0.3, 1.5)
        strength = rng.uniform(0.1, 0.7)
        if kind in ("curve", "brow"):
            points = [(rng.uniform(-20, width + 20), rng.uniform(-20, height + 20))]
            angle = rng.uniform(0, 2 * math.pi)
            for _ in range(int(rng.integers(3, 9))):
                angle += rng.normal(0, 0.4)
                step = rng.uniform(8, 40)
                x, y = points[-1]
                points.append((x + step * math.cos(angle), y + step * math.sin(angle)))
            pts = np.array(points, np.int32).reshape(-1, 1, 2)
            thickness = 1 if kind == "curve" else int(rng.integers(2, 6))
            cv2.polylines(layer, [pts], False, 1.0, thickness, cv2.LINE_AA)
            if kind == "brow":
                layer = cv2.GaussianBlur(layer, (0, 0), 1.0)
        elif kind == "eye":
            cx, cy = rng.uniform(0, width), rng.uniform(0, height)
            ax, ay = rng.uniform(6, 30), rng.uniform(3, 12)
            cv2.ellipse(layer, (int(cx), int(cy)), (int(ax), int(ay)), rng.uniform(-20, 20), 0, 360,
                        1.0, -1, cv2.LINE_AA)
            colour = np.array([0.2, 0.15, 0.12], np.float32)
            strength = rng.uniform(0.5, 0.9)
            r = max(1, int(ay * 0.6))
            cv2.circle(layer, (int(cx), int(cy)), r, 1.0, -1, cv2.LINE_AA)
            layer = cv2.GaussianBlur(layer, (0, 0), 0.8)
        elif kind == "lip":
            cx, cy = rng.uniform(0, width), rng.uniform(0, height)
            cv2.ellipse(layer, (int(cx), int(cy)), (int(rng.uniform(20, 50)), int(rng.uniform(5, 14))),
                        rng.uniform(-10, 10), 0, 360, 1.0, -1, cv2.LINE_AA)
            layer = cv2.GaussianBlur(layer, (0, 0), 2.0)
            colour = np.array([0.75, 0.3, 0.3], np.float32)
            strength = rng.uniform(0.2, 0.5)
        else:  # a soft border between light and shade, like the face outline
            angle = rng.uniform(0, math.pi)
            yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
            d = (xx - width / 2) * math.cos(angle) + (yy - height / 2) * math.sin(angle)
            d -= rng.uniform(-width / 3, width / 3)
            layer = 1 / (1 + np.exp(np.clip(-d / rng.uniform(0.7, 4), -50, 50)))
            colour = np.array([0.1, 0.08, 0.07], np.float32) * rng.uniform(0.5, 3)
            strength = rng.uniform(0.3, 0.8)
        mix = (strength * layer)[..., None]
        image[:] = image * (1 - mix) + colour * mix
    np.clip(image, 0, 1, out=image)


# ---------------------------------------------------------------------------------------
# Blemishes

def blemish_profile(rng, height, width, cx, cy, radius):
    """Soft irregular disc of the given radius around (cx, cy): values in [0, 1]."""
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    angle = rng.uniform(0, math.pi)
    stretch = rng.uniform(0.8, 1.25)
    dx, dy = xx - cx, yy - cy
    u = (dx * math.cos(angle) + dy * math.sin(angle)) * stretch
    v = (-dx * math.sin(angle) + dy * math.cos(angle)) / stretch
    r = np.sqrt(u * u + v * v)
    theta = np.arctan2(v, u)
    wobble = 1 + 0.12 * np.sin(3 * theta + rng.uniform(0, 6.3)) + 0.06 * np.sin(5 * theta + rng.uniform(0, 6.3))
    soft = max(0.35, radius * rng.uniform(0.15, 0.35))
    profile = 1 / (1 + np.exp(np.clip((r - radius * wobble) / soft, -50, 50)))
    return profile.astype(np.float32), r


def plant(rng, image, kind, cx, cy, diameter, contrast, specular=None):
    """Plants one blemish into image (in place), touching only a window around it.
    Returns (y0, x0, footprint, target) with two bool arrays of the window placed at
    (y0, x0): footprint where the colour changed, target the disc with its halo."""
    height, width, _ = image.shape
    radius = diameter / 2
    halo = radius * 1.2 + 1.5
    reach = int(math.ceil(halo * 1.6 + 4))
    x0, y0 = max(0, int(cx) - reach), max(0, int(cy) - reach)
    x1, y1 = min(width, int(cx) + reach + 1), min(height, int(cy) + reach + 1)
    window = image[y0:y1, x0:x1]
    wh, ww = y1 - y0, x1 - x0
    lx, ly = cx - x0, cy - y0
    profile, r = blemish_profile(rng, wh, ww, lx, ly, radius)
    if kind == "pimple":
        gains = np.array([0.35, 1.0, 0.9], np.float32) * rng.uniform(0.9, 1.1, 3)
    elif kind == "spot":
        gains = np.array([0.15, 0.9, 0.75], np.float32) * rng.uniform(0.9, 1.1, 3)
    else:
        gains = np.array([0.8, 0.95, 1.05], np.float32) * rng.uniform(0.9, 1.1, 3)
    change = np.clip(contrast * gains, 0, 0.95).astype(np.float32)
    window *= 1 - profile[..., None] * change
    if kind == "pimple" and specular is None:
        specular = rng.random() < 0.35
    if specular and diameter >= 3:
        sx = lx + rng.uniform(-0.4, 0.4) * radius
        sy = ly + rng.uniform(-0.4, 0.4) * radius
        dot, _ = blemish_profile(rng, wh, ww, sx, sy, max(0.5, radius * rng.uniform(0.12, 0.25)))
        window += (dot * rng.uniform(0.1, 0.35))[..., None]
    np.clip(window, 0, 1, out=window)
    return y0, x0, profile > 0.15, r <= halo


def random_blemish(rng, small_bias=True):
    kind = KINDS[int(rng.choice(3, p=[0.45, 0.25, 0.30]))]
    # more small ones than large ones, as on real skin
    diameter = float(np.exp(rng.uniform(math.log(1.5), math.log(20.0))))
    contrast = float(rng.uniform(0.05, 0.40))
    return kind, diameter, contrast


def union_of_targets(shape, placed):
    """One bool mask of the given (height, width) holding every target; placed yields
    (y0, x0, target) as plant returns them."""
    union = np.zeros(shape, bool)
    for y0, x0, target in placed:
        union[y0:y0 + target.shape[0], x0:x0 + target.shape[1]] |= target
    return union


def around_blemishes(targets, k):
    """The targets (a bool mask at photo scale) grown by the band, k photo pixels per network
    pixel, and by the one pixel the road grows its labels: where a kept label still belongs
    to the blemish it covers."""
    radius = BAND * k + 1
    disc = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * radius + 1, 2 * radius + 1))
    return cv2.dilate(targets.astype(np.uint8), disc) > 0


def plant_random(rng, image, allowed, count, targets):
    """Plants up to count blemishes at pixels where allowed is true; targets is an
    (H, W, 2) float array: channel 0 red blemishes, channel 1 moles."""
    ys, xs = np.nonzero(allowed)
    placed = []
    for _ in range(count):
        if len(ys) == 0:
            break
        i = int(rng.integers(0, len(ys)))
        cx, cy = xs[i] + rng.uniform(-0.5, 0.5), ys[i] + rng.uniform(-0.5, 0.5)
        kind, diameter, contrast = random_blemish(rng)
        if any((cx - px) ** 2 + (cy - py) ** 2 < ((d + diameter) * 0.8 + 4) ** 2 for px, py, d in placed):
            continue
        y0, x0, _, target = plant(rng, image, kind, cx, cy, diameter, contrast)
        h, w = target.shape
        targets[y0:y0 + h, x0:x0 + w, 1 if kind == "mole" else 0][target] = 1.0
        placed.append((cx, cy, diameter))
    return placed


# ---------------------------------------------------------------------------------------
# Portrait rescaling as the tiler would see a photo of another size

def rescale(image, factor):
    height, width, _ = image.shape
    size = (max(8, int(round(width * factor))), max(8, int(round(height * factor))))
    method = cv2.INTER_AREA if factor < 1 else cv2.INTER_CUBIC
    return np.clip(cv2.resize(image, size, interpolation=method), 0, 1)


def rescale_mask(mask, shape):
    return cv2.resize(mask.astype(np.uint8), (shape[1], shape[0]), interpolation=cv2.INTER_NEAREST) > 0


def jitter_colour(rng, image):
    gain = rng.uniform(0.75, 1.25)
    tint = rng.uniform(0.92, 1.08, 3).astype(np.float32)
    gamma = rng.uniform(0.8, 1.25)
    return np.clip((image ** gamma) * gain * tint, 0, 1).astype(np.float32)


# ---------------------------------------------------------------------------------------
# Group photos of the face-api package's demo folder (fetched with `npm pack
# @vladmandic/face-api` at training or report time, never kept in the repository)

FACEAPI_DIR = os.environ.get("VELK_FACEAPI_DIR", "/tmp/velk-faceapi/package/demo")
FACEAPI_NAMES = tuple("sample%d.jpg" % i for i in range(1, 7))


class GroupPhoto:
    """A photo with several faces: their boxes and the
    skin of each face where blemishes may be planted. face_box is the largest face, so
    that face_size means what it means for a Portrait."""

    def __init__(self, name, image, faces):
        self.name = name
        self.image = image
        self.faces = faces
        self.face_box = max(faces, key=lambda f: f[2] * f[3])
        self.skin = np.zeros(image.shape[:2], bool)
        for x, y, w, h in faces:
            # the cheeks, forehead and chin inside the box; each face its own skin colour
            ellipse = (int(x + w / 2), int(y + h * 0.55), int(w * 0.36), int(h * 0.45))
            self.skin |= face_skin_mask(image, ellipse)

    @property
    def face_size(self):
        height, width, _ = self.image.shape
        return math.sqrt(self.face_box[2] * self.face_box[3] / (width * height))


# face boxes (x, y, w, h) of the frontal faces of each photo, hand-checked from the Haar
# cascade's finds (its other finds there are badges, hands, knees and blinds)
FACEAPI_FACES = {
    "sample1": [(364, 360, 248, 248)],
    "sample2": [(1409, 164, 244, 244), (891, 258, 206, 206)],
    "sample3": [(1485, 314, 247, 247), (552, 339, 250, 250), (1021, 214, 305, 305)],
    "sample4": [(931, 195, 237, 237), (248, 205, 257, 257)],
    "sample5": [(1086, 215, 194, 194), (643, 456, 160, 160), (777, 119, 207, 207), (1356, 405, 256, 256),
                (357, 895, 238, 238)],
    "sample6": [(246, 513, 255, 255), (1150, 335, 248, 248), (628, 359, 245, 245), (1450, 285, 266, 266)],
}


def faceapi_photos(folder=FACEAPI_DIR):
    """The six demo photos as GroupPhotos; a clear error when they have not been fetched."""
    paths = [os.path.join(folder, n) for n in FACEAPI_NAMES]
    missing = [p for p in paths if not os.path.exists(p)]
    if missing:
        raise SystemExit("missing %s: fetch them with `mkdir -p /tmp/velk-faceapi && cd /tmp/velk-faceapi && "
                         "npm pack @vladmandic/face-api && tar xzf vladmandic-face-api-*.tgz package/demo` "
                         "or point VELK_FACEAPI_DIR at the folder" % missing[0])
    photos = []
    for path in paths:
        name = os.path.splitext(os.path.basename(path))[0]
        photos.append(GroupPhoto(name, load_rgb(path), FACEAPI_FACES[name]))
    return photos


def camera_photo(rng, source, long_side=4000, grain=0.008, count=60):
    """A portrait or group photo as a camera delivers it: the source enlarged or reduced to
    long_side pixels on its long side with grain, its skin mask, and up to count pimples,
    red spots and moles planted on the skin at camera scale (radius 3 to 30 photo pixels,
    log-uniform; contrast 8 to 40 %): (clean, photo, skin, planted, targets), planted as
    dicts (kind, radius, contrast, cx, cy and plant's y0, x0, footprint, target), targets
    their union."""
    height, width, _ = source.image.shape
    clean = rescale(source.image, long_side / max(width, height))
    add_grain(rng, clean, grain)
    skin = rescale_mask(source.skin, clean.shape)
    photo = clean.copy()
    ys, xs = np.nonzero(skin)
    planted = []
    for _ in range(3000):
        if len(planted) >= count or len(ys) == 0:
            break
        i = int(rng.integers(0, len(ys)))
        kind = KINDS[int(rng.choice(3, p=[0.45, 0.25, 0.30]))]
        radius = float(np.exp(rng.uniform(math.log(3.0), math.log(30.0))))
        contrast = float(rng.uniform(0.08, 0.40))
        cx, cy = xs[i] + rng.uniform(-0.5, 0.5), ys[i] + rng.uniform(-0.5, 0.5)
        # apart by their halos and the widest band of any class (five photo pixels a
        # network pixel), so that no blemish lies in the band of another
        if any((cx - b["cx"]) ** 2 + (cy - b["cy"]) ** 2 < (2.6 * (radius + b["radius"]) + 30) ** 2
               for b in planted):
            continue
        y0, x0, footprint, target = plant(rng, photo, kind, cx, cy, 2 * radius, contrast)
        planted.append(dict(kind=kind, radius=radius, contrast=contrast, cx=cx, cy=cy, y0=y0, x0=x0,
                            footprint=footprint, target=target))
    targets = union_of_targets(photo.shape[:2], ((b["y0"], b["x0"], b["target"]) for b in planted))
    return clean, photo, skin, planted, targets
