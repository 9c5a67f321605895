"""The face-size network "regression_facesize": a 256 x 256 RGB image (the whole photo,
squashed) in, one value out: the square root of the largest face box's share of the
photo's area, 0 when there is no face. The engine reads it against 0.25 (close-up), 0.14
(half length) and 0.001 (full length or group; at most 0.001 means no face).

The network: five down-sampling blocks (a linear 3x3 convolution, 2x2 average pooling and
a ReLU; 256 -> 8) with a 3x3 convolution after the third, fourth and fifth, then three
summaries of the maps: the global maximum of a 1x1 detector layer at 32 x 32 (small
faces anywhere), the global maximum and the global average at 8 x 8 (large faces, how
much of the picture they fill). Two fully connected layers read the summaries; the last
one has a ReLU, so a picture without a face gives exactly 0. A network built with `fine`
also has a detector at 64 x 64 for the smallest faces, whose global maximum is a fourth
summary.

A down-sampling block is trained as one 4x4 convolution at stride 2 whose kernel is made
from the 3x3 weights (the average of the four shifted copies): the same function as
convolution then pooling, at a quarter of the work.

Training material: compositions of the two portraits, scaled, cropped, flipped, colour
shifted and pasted (alone, with smaller faces behind, or in groups) onto backgrounds
without faces (procedural textures, text, fine clutter like grass or gravel, face-free
parts of the two portraits), plain crops of the portraits as whole photos, and pictures
without faces holding face-like decoys (round things, skin-coloured ovals, parts of a
face, a face cut into shuffled tiles). Targets are exact: the visible face boxes are
known.
"""
import math
import multiprocessing
import signal
import sys
import time

import cv2
import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

import modelstream
import synth

cv2.setNumThreads(1)  # many small images: OpenCV's own threads only cost time on a busy machine

SIZE = 256
CANVAS = 512  # compositions are made at twice the network size, then area-averaged
CLOSE_UP, HALF_LENGTH, ANY_FACE = 0.25, 0.14, 0.001
# how far below 0 training pushes the value of a picture without a face (before the ReLU)
EMPTY_MARGIN = 1.0
CLASS_NAMES = {1: "close-up", 2: "half length", 3: "full length or group", 0: "no face"}


def face_class(value):
    if value > CLOSE_UP:
        return 1
    if value > HALF_LENGTH:
        return 2
    if value > ANY_FACE:
        return 3
    return 0


# ---------------------------------------------------------------------------------------
# The network

class DownBlock(nn.Module):
    """Linear 3x3 convolution, 2x2 average pooling, normalisation, ReLU."""

    def __init__(self, cin, cout):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, 3, padding=1)
        self.norm = nn.BatchNorm2d(cout)

    def forward(self, x):
        w = self.conv.weight
        k = (F.pad(w, (0, 1, 0, 1)) + F.pad(w, (1, 0, 0, 1)) + F.pad(w, (0, 1, 1, 0)) + F.pad(w, (1, 0, 1, 0))) * 0.25
        if x.shape[2] % 2 or x.shape[3] % 2:  # pooling drops the odd last row and column
            x = x[:, :, :x.shape[2] // 2 * 2, :x.shape[3] // 2 * 2]
        return F.relu(self.norm(F.conv2d(x, k, self.conv.bias, stride=2, padding=1)))

    def export(self, w, x):
        weight, bias = modelstream.fold_batch_norm(self.conv, self.norm)
        return w.relu(w.avgpool2(w.conv(x, weight, bias, "line")))


class ConvBlock(nn.Module):
    """Convolution (3x3 or 1x1), normalisation, ReLU."""

    def __init__(self, cin, cout, size=3):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, size, padding=size // 2)
        self.norm = nn.BatchNorm2d(cout)

    def forward(self, x):
        return F.relu(self.norm(self.conv(x)))

    def export(self, w, x):
        weight, bias = modelstream.fold_batch_norm(self.conv, self.norm)
        return w.conv(x, weight, bias, "relu")


class FaceSizeNet(nn.Module):
    """fine adds a second detector at 64 x 64 (after the second block: two 3x3
    convolutions and a 1x1 layer, whose global maximum joins the summaries), where a face
    of 6 to 10 pixels at network size still spans a few cells."""

    FINE = 24  # channels of the 64 x 64 detector

    def __init__(self, fine=False):
        super().__init__()
        self.fine = fine
        self.down1 = DownBlock(3, 8)       # 128
        self.down2 = DownBlock(8, 16)      # 64
        if fine:
            self.fine1 = ConvBlock(16, self.FINE)
            self.fine2 = ConvBlock(self.FINE, self.FINE)
            self.fine_detect = ConvBlock(self.FINE, self.FINE, 1)
        self.down3 = DownBlock(16, 32)     # 32
        self.conv3 = ConvBlock(32, 32)
        self.detect = ConvBlock(32, 32, 1)
        self.down4 = DownBlock(32, 48)     # 16
        self.conv4 = ConvBlock(48, 48)
        self.down5 = DownBlock(48, 64)     # 8
        self.conv5 = ConvBlock(64, 64)
        self.fc1 = nn.Linear((self.FINE if fine else 0) + 32 + 64 + 64, 64)
        self.fc2 = nn.Linear(64, 1)

    @staticmethod
    def from_state(state):
        net = FaceSizeNet(fine="fine1.conv.weight" in state)
        net.load_state_dict(state)
        return net

    def blocks(self):
        """The convolutions in the order of the model stream."""
        fine = [self.fine1, self.fine2, self.fine_detect] if self.fine else []
        return [self.down1, self.down2] + fine + [self.down3, self.conv3, self.detect, self.down4, self.conv4,
                                                  self.down5, self.conv5]

    def raw(self, x):
        x = self.down2(self.down1(x))
        summaries = [self.fine_detect(self.fine2(self.fine1(x))).amax(dim=(2, 3))] if self.fine else []
        x = self.conv3(self.down3(x))
        summaries.append(self.detect(x).amax(dim=(2, 3)))
        x = self.conv5(self.down5(self.conv4(self.down4(x))))
        summary = torch.cat(summaries + [x.amax(dim=(2, 3)), x.mean(dim=(2, 3))], dim=1)
        return self.fc2(F.relu(self.fc1(summary)))[:, 0]

    # Dead zone of the calibrated network: values up to `low` become 0, values from
    # `high` on stay as they are, linear between (two small fully connected layers).
    dead_zone = None

    def _dead_zone_layers(self):
        low, high = self.dead_zone
        gain = high / (high - low)
        return (np.array([[1.0], [1.0]], np.float32), np.array([-low, -high], np.float32),
                np.array([[gain, 1.0 - gain]], np.float32), np.zeros(1, np.float32))

    def forward(self, x):
        y = F.relu(self.raw(x))[:, None]
        if self.dead_zone is not None:
            w1, b1, w2, b2 = (torch.from_numpy(a) for a in self._dead_zone_layers())
            y = F.relu(F.relu(y @ w1.T + b1) @ w2.T + b2)
        return y

    def export(self, timestamp):
        w = modelstream.StreamWriter(timestamp)
        x = w.input(3)
        for block in (self.down1, self.down2):
            x = block.export(w, x)
        if self.fine:
            fine = w.global_max(self.fine_detect.export(w, self.fine2.export(w, self.fine1.export(w, x))))
        for block in (self.down3, self.conv3):
            x = block.export(w, x)
        small = w.global_max(self.detect.export(w, x))
        for block in (self.down4, self.conv4, self.down5, self.conv5):
            x = block.export(w, x)
        # the engine concatenates at most three inputs at once
        if self.fine:
            small = w.concat(fine, small)
        x = w.concat(small, w.global_max(x), w.global_average(x))
        x = w.dense(x, self.fc1.weight.detach().numpy(), self.fc1.bias.detach().numpy(), "relu")
        x = w.dense(x, self.fc2.weight.detach().numpy(), self.fc2.bias.detach().numpy(), "relu")
        if self.dead_zone is not None:
            w1, b1, w2, b2 = self._dead_zone_layers()
            w.dense(w.dense(x, w1, b1, "relu"), w2, b2, "relu")
        return w.bytes()


def with_fine_detector(net):
    """net (without the 64 x 64 detector) with one added that starts out silent: the first
    fully connected layer's weights on its summary are 0, so the answers stay the same."""
    wider = FaceSizeNet(fine=True)
    state = wider.state_dict()
    for name, value in net.state_dict().items():
        if name == "fc1.weight":
            state[name] = torch.cat([torch.zeros(value.shape[0], FaceSizeNet.FINE), value], dim=1)
        else:
            state[name] = value
    wider.load_state_dict(state)
    wider.dead_zone = net.dead_zone
    return wider


def _plain(block):
    """The block's convolution with its normalisation set to the identity, so that weights
    read back from a stream (normalisation already folded in) run unchanged."""
    block.norm.reset_parameters()
    block.norm.reset_running_stats()
    block.norm.eps = 0.0
    return block.conv


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    layers = modelstream.read_stream(data)
    net = FaceSizeNet(fine=sum(1 for l in layers if l["type"] == "co2d") > 9)
    dense = [l for l in layers if l["type"] == "dens"]
    if len(dense) == 4:  # a calibrated network: the last two layers are the dead zone
        net.dead_zone = (float(-dense[2]["biases"][0]), float(-dense[2]["biases"][1]))
        data = modelstream.without_last_layers(data, 2)
    modelstream.load_into([_plain(b) for b in net.blocks()] + [net.fc1, net.fc2], data)
    return net.eval()


def calibrate(net, seed, log=print, count=600, faceapi=0.0):
    """Sets the dead zone from compositions of their own seed: `low` is the value that
    puts the most of them on the right side of "face or no face" (outputs of pictures
    without a face at most low, of pictures with one above low + 0.001); `high` is twice
    `low`. faceapi as in Composer: a run trained on the group photos is calibrated on
    their faces and face-free regions too."""
    net.dead_zone = None
    x, targets = validation_set(seed, count, kinds=["none", "none", "single", "group", "frame"], faceapi=faceapi)
    with torch.no_grad():
        values = torch.cat([net(x[i:i + 32])[:, 0] for i in range(0, len(x), 32)]).numpy()
    empty, faces = values[targets == 0], values[targets > 0]
    candidates = [0.0] + sorted(set(float(v) for v in empty if 0 < v < 0.1))
    right = [np.sum(empty <= c) + np.sum(faces > c + ANY_FACE) for c in candidates]
    low = candidates[int(np.argmax(right))]
    log("facesize calibration: face-free above 0.001 before %.3f; dead zone up to %.4f; face-free above it %.3f, "
        "faces below it %.3f" % (np.mean(empty > ANY_FACE), low, np.mean(empty > low), np.mean(faces <= low + ANY_FACE)))
    if low > 0:
        net.dead_zone = (low, 2 * low)
    return net


# ---------------------------------------------------------------------------------------
# Compositions

def _affine_paste(canvas, source, kx, ky, ox, oy, mask=None):
    """Pastes source scaled by (kx, ky) with its top-left corner at (ox, oy) of the canvas,
    touching only the visible part; mask (same size as source, [0, 1]) blends it in."""
    height, width, _ = canvas.shape
    sh, sw, _ = source.shape
    tw, th = sw * kx, sh * ky
    x0, y0 = max(0, int(math.floor(ox))), max(0, int(math.floor(oy)))
    x1, y1 = min(width, int(math.ceil(ox + tw))), min(height, int(math.ceil(oy + th)))
    if x1 <= x0 or y1 <= y0:
        return
    if kx < 1 or ky < 1:
        # down-scaling: area averaging first, then the sub-pixel placement
        small = cv2.resize(source, (max(1, int(round(tw))), max(1, int(round(th)))), interpolation=cv2.INTER_AREA)
        m = None if mask is None else cv2.resize(mask, (small.shape[1], small.shape[0]), interpolation=cv2.INTER_AREA)
        ax, ay = small.shape[1] / sw, small.shape[0] / sh
        source, mask, kx, ky = small, m, kx / ax, ky / ay
    matrix = np.array([[kx, 0, ox - x0], [0, ky, oy - y0]], np.float32)
    size = (x1 - x0, y1 - y0)
    part = cv2.warpAffine(source, matrix, size, flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
    if mask is None:
        mask = np.ones(source.shape[:2], np.float32)
    alpha = cv2.warpAffine(mask.astype(np.float32), matrix, size, flags=cv2.INTER_LINEAR,
                           borderMode=cv2.BORDER_CONSTANT, borderValue=0)[..., None]
    region = canvas[y0:y1, x0:x1]
    region[:] = region * (1 - alpha) + part * alpha


class _GroupFace:
    """One face of a group photo as a paste source: the photo and that face's box."""

    def __init__(self, photo, box):
        self.image = photo.image
        self.face_box = box


# Regions of the face-api group photos without any face, also none outside the boxes of
# synth.FACEAPI_FACES (checked by eye): (x0, y0, x1, y1) in the 1920-pixel-wide photos.
FACEAPI_FACE_FREE = {
    "sample1": [(0, 750, 1920, 1280)],
    "sample2": [(0, 830, 1920, 1367)],
    "sample3": [(0, 740, 1920, 1350), (0, 0, 320, 1350)],
    "sample4": [(0, 720, 1920, 1448), (1770, 0, 1920, 1448)],
    "sample5": [(780, 720, 1920, 1398), (0, 0, 380, 860)],
    "sample6": [(0, 920, 1920, 1537), (0, 0, 1920, 180)],
}


class Composer:
    def __init__(self, rng, small_tiles=0.0, faceapi=0.0):
        """small_tiles: the share of shuffled-face decoys made 16 to 48 pixels wide on the
        canvas (8 to 24 at network size), where they are hardest to tell from a small
        face; 0 (validation and test compositions) leaves them to the common draw.
        faceapi: the share of pasted faces and of whole-photo crops taken from the
        face-api group photos (several skin tones, faces of a few per cent of the photo);
        0 leaves them out and needs no fetched photos."""
        self.rng = rng
        self.small_tiles = small_tiles
        self.faceapi = faceapi
        self.portraits = synth.portraits()
        self.groups = synth.faceapi_photos() if faceapi > 0 else []
        self.group_faces = [_GroupFace(g, box) for g in self.groups for box in g.faces]
        # regions of the portraits that hold no face: flags, shuttle, suit, sky, uniform
        self.backdrops = [
            self.portraits[0].image[0:512, 330:512], self.portraits[0].image[250:512, 0:170],
            self.portraits[0].image[300:512, 280:512], self.portraits[1].image[0:330, 0:150],
            self.portraits[1].image[0:300, 380:512], self.portraits[1].image[400:600, 0:512],
        ]
        # and of the group photos (bodies, arms and legs, sofas, stairs, windows), so that
        # the texture of a real photo does not by itself mean a face
        for photo in self.groups:
            for x0, y0, x1, y1 in FACEAPI_FACE_FREE.get(photo.name, []):
                self.backdrops.append(photo.image[y0:y1, x0:x1])

    # --- backgrounds -------------------------------------------------------------------

    def face_free_frame(self):
        """A crop of a face-free region of a group photo as the whole photo, reduced
        straight to the canvas like a group photo's crop with faces, so that it keeps the
        same sharpness and grain: backgrounds are made at half the canvas and enlarged, and
        a network that sees sharp photo texture only with faces takes it for a face."""
        rng = self.rng
        photo = self.groups[int(rng.integers(0, len(self.groups)))]
        x0, y0, x1, y1 = FACEAPI_FACE_FREE[photo.name][int(rng.integers(0, len(FACEAPI_FACE_FREE[photo.name])))]
        cw = int((x1 - x0) * rng.uniform(0.25, 1.0))
        ch = int((y1 - y0) * rng.uniform(0.35, 1.0))
        x, y = x0 + int(rng.integers(0, x1 - x0 - cw + 1)), y0 + int(rng.integers(0, y1 - y0 - ch + 1))
        crop = photo.image[y:y + ch, x:x + cw]
        if rng.random() < 0.5:
            crop = crop[:, ::-1]
        return cv2.resize(np.ascontiguousarray(crop), (CANVAS, CANVAS), interpolation=cv2.INTER_AREA), (cw, ch)

    def _backdrop_crop(self, width, height):
        rng = self.rng
        piece = self.backdrops[int(rng.integers(0, len(self.backdrops)))]
        ph, pw, _ = piece.shape
        cw, ch = int(pw * rng.uniform(0.35, 1.0)), int(ph * rng.uniform(0.35, 1.0))
        x, y = int(rng.integers(0, pw - cw + 1)), int(rng.integers(0, ph - ch + 1))
        piece = piece[y:y + ch, x:x + cw]
        if rng.random() < 0.5:
            piece = piece[:, ::-1]
        if rng.random() < 0.3:
            piece = piece[::-1]
        return cv2.resize(np.ascontiguousarray(piece), (width, height), interpolation=cv2.INTER_LINEAR)

    def _shapes(self, width, height):
        rng = self.rng
        c0, c1 = rng.uniform(0, 1, 3), rng.uniform(0, 1, 3)
        t = np.linspace(0, 1, height)[:, None, None] if rng.random() < 0.5 else np.linspace(0, 1, width)[None, :, None]
        image = np.broadcast_to(c0 * (1 - t) + c1 * t, (height, width, 3)).astype(np.float32).copy()
        image += 0.1 * synth.smooth_noise(rng, (height, width), rng.uniform(10, 100))[..., None]
        for _ in range(int(rng.integers(0, 14))):
            colour = tuple(float(v) for v in rng.uniform(0, 1, 3))
            p = (int(rng.integers(0, width)), int(rng.integers(0, height)))
            r = rng.random()
            if r < 0.4:
                q = (int(rng.integers(0, width)), int(rng.integers(0, height)))
                cv2.rectangle(image, p, q, colour, -1 if rng.random() < 0.6 else int(rng.integers(1, 6)))
            elif r < 0.8:
                cv2.circle(image, p, int(rng.integers(2, max(3, width // 3))), colour,
                           -1 if rng.random() < 0.7 else int(rng.integers(1, 4)))
            else:
                q = (int(rng.integers(0, width)), int(rng.integers(0, height)))
                cv2.line(image, p, q, colour, int(rng.integers(1, 8)))
        return image

    def _noise(self, width, height):
        rng = self.rng
        image = np.zeros((height, width, 3), np.float32) + rng.uniform(0.1, 0.9, 3).astype(np.float32)
        for scale in (rng.uniform(40, 120), rng.uniform(8, 40), rng.uniform(1.5, 8)):
            amount = rng.uniform(0, 0.25, 3).astype(np.float32)
            noise = synth.smooth_noise(rng, (height, width), scale)
            if rng.random() < 0.5:
                noise = np.stack([noise, synth.smooth_noise(rng, (height, width), scale),
                                  synth.smooth_noise(rng, (height, width), scale)], axis=2)
            else:
                noise = noise[..., None]
            image += amount * noise
        return image

    def _stripes(self, width, height):
        rng = self.rng
        yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
        angle = rng.uniform(0, math.pi)
        period = rng.uniform(4, 60)
        u = xx * math.cos(angle) + yy * math.sin(angle)
        u += rng.uniform(0, 15) * synth.smooth_noise(rng, (height, width), rng.uniform(20, 80))
        wave = np.sin(2 * math.pi * u / period)
        if rng.random() < 0.4:
            v = -xx * math.sin(angle) + yy * math.cos(angle)
            wave = wave * np.sin(2 * math.pi * v / period)
        if rng.random() < 0.5:
            wave = np.sign(wave)
        c0, c1 = rng.uniform(0, 1, 3).astype(np.float32), rng.uniform(0, 1, 3).astype(np.float32)
        t = (0.5 + 0.5 * wave)[..., None]
        return c0 * (1 - t) + c1 * t

    def _text(self, width, height):
        """A page, a sign or a screen: lines of random letters in one of OpenCV's fonts,
        sometimes over another background."""
        rng = self.rng
        if rng.random() < 0.6:
            paper = rng.uniform(0.75, 1.0, 3) if rng.random() < 0.7 else rng.uniform(0, 1, 3)
            image = np.zeros((height, width, 3), np.float32) + paper.astype(np.float32)
            image += 0.04 * synth.smooth_noise(rng, (height, width), rng.uniform(20, 100))[..., None]
        else:
            image = self._one_background(width, height, plain=True)
        ink = tuple(float(v) for v in (rng.uniform(0, 0.3, 3) if rng.random() < 0.7 else rng.uniform(0, 1, 3)))
        font = int(rng.choice([cv2.FONT_HERSHEY_SIMPLEX, cv2.FONT_HERSHEY_PLAIN, cv2.FONT_HERSHEY_DUPLEX,
                               cv2.FONT_HERSHEY_COMPLEX, cv2.FONT_HERSHEY_TRIPLEX, cv2.FONT_HERSHEY_SCRIPT_SIMPLEX]))
        scale = float(np.exp(rng.uniform(math.log(0.25), math.log(2.5))))
        thickness = int(rng.integers(1, 4))
        letters = list("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:-()")
        (_, line_height), _ = cv2.getTextSize("Ag", font, scale, thickness)
        step = max(4, int(line_height * rng.uniform(1.3, 2.2)))
        y = int(rng.integers(line_height, step + line_height))
        left = int(rng.integers(0, max(1, width // 6)))
        lines = int(rng.integers(1, 40))
        while y < height and lines > 0:
            words = [''.join(rng.choice(letters, int(rng.integers(1, 10)))) for _ in range(int(rng.integers(1, 12)))]
            cv2.putText(image, ' '.join(words), (left, y), font, scale, ink, thickness, cv2.LINE_AA)
            y += step
            lines -= 1
        return image

    def _clutter(self, width, height):
        """Fine natural texture: blades of grass, gravel, leaves, stars: many small
        strokes and blobs in related colours."""
        rng = self.rng
        base = rng.uniform(0, 1, 3)
        image = np.zeros((height, width, 3), np.float32) + (base * rng.uniform(0.3, 0.9)).astype(np.float32)
        image += 0.1 * synth.smooth_noise(rng, (height, width), rng.uniform(10, 60))[..., None]
        angle = rng.uniform(0, math.pi)
        spread = rng.uniform(0.1, math.pi)
        size = float(np.exp(rng.uniform(math.log(1.5), math.log(12))))
        strokes = rng.random() < 0.5
        for _ in range(int(width * height / (size * size) * rng.uniform(0.1, 1.2))):
            colour = tuple(float(v) for v in np.clip(base + rng.normal(0, 0.15, 3), 0, 1))
            p = (int(rng.integers(0, width)), int(rng.integers(0, height)))
            if strokes:
                a = angle + rng.uniform(-spread, spread)
                length = size * rng.uniform(1.5, 5)
                q = (int(p[0] + length * math.cos(a)), int(p[1] + length * math.sin(a)))
                cv2.line(image, p, q, colour, max(1, int(size / 3)), cv2.LINE_AA)
            else:
                cv2.circle(image, p, max(1, int(size * rng.uniform(0.3, 1))), colour, -1, cv2.LINE_AA)
        return image

    def _skin(self, width, height):
        small = synth.procedural_skin(self.rng, height // 2, width // 2)
        return cv2.resize(small, (width, height), interpolation=cv2.INTER_LINEAR)

    def _one_background(self, width, height, plain=False):
        """One kind of face-free picture; plain leaves out the kinds that draw on another."""
        r = self.rng.random()
        if not plain and r < 0.2:
            return self._text(width, height) if r < 0.1 else self._clutter(width, height)
        r = self.rng.random()
        if r < 0.3:
            return self._backdrop_crop(width, height)
        if r < 0.55:
            return self._shapes(width, height)
        if r < 0.75:
            return self._noise(width, height)
        if r < 0.9:
            return self._stripes(width, height)
        return self._skin(width, height)

    def background(self, width, height):
        """A picture without a face, made at half the size and enlarged."""
        rng = self.rng
        w2, h2 = width // 2, height // 2
        image = self._one_background(w2, h2)
        if rng.random() < 0.25:
            other = self._one_background(w2, h2)
            mask = synth.smooth_noise(rng, (h2, w2), rng.uniform(20, 80))
            mask = 1 / (1 + np.exp(-np.clip(mask * rng.uniform(2, 10), -30, 30)))
            image = image * (1 - mask[..., None]) + other * mask[..., None]
        image = cv2.resize(np.clip(image, 0, 1).astype(np.float32), (width, height), interpolation=cv2.INTER_LINEAR)
        return image

    # --- decoys: things that are not a face ----------------------------------------------

    def decoys(self, canvas, count):
        rng = self.rng
        height, width, _ = canvas.shape
        for _ in range(count):
            r = rng.random()
            side = float(np.exp(rng.uniform(math.log(12), math.log(width * 0.7))))
            ox, oy = rng.uniform(-side * 0.3, width - side * 0.7), rng.uniform(-side * 0.3, height - side * 0.7)
            if r < 0.15:  # a round thing of any colour: a coin, the moon, a ball, a plate, a scan
                n = 64
                colour = rng.uniform(0, 1, 3) if rng.random() < 0.5 else np.full(3, rng.uniform(0.2, 1))
                patch = np.ones((n, n, 3), np.float32) * colour.astype(np.float32)
                patch *= (1 + rng.uniform(0, 0.3) * synth.smooth_noise(rng, (n, n), rng.uniform(3, 30)))[..., None]
                for _ in range(int(rng.integers(0, 8))):  # craters, markings, inner ellipses
                    inner = colour * rng.uniform(0.3, 1.5) if rng.random() < 0.7 else rng.uniform(0, 1, 3)
                    cv2.ellipse(patch, (int(rng.integers(10, 54)), int(rng.integers(10, 54))),
                                (int(rng.integers(2, 20)), int(rng.integers(2, 20))), float(rng.uniform(0, 180)),
                                0, 360, tuple(float(v) for v in np.clip(inner, 0, 1)), -1, cv2.LINE_AA)
                mask = np.zeros((n, n), np.float32)
                cv2.ellipse(mask, (32, 32), (int(rng.integers(20, 31)), int(rng.integers(20, 31))), 0, 0, 360, 1.0, -1,
                            cv2.LINE_AA)
                k = side / n
                _affine_paste(canvas, patch, k, k * rng.uniform(0.8, 1.25), ox, oy, mask)
            elif r < 0.4:  # a skin-coloured oval with soft shading and some dark blobs
                n = 64
                patch = np.ones((n, n, 3), np.float32) * synth.skin_tone(rng)
                patch *= (1 + 0.15 * synth.smooth_noise(rng, (n, n), rng.uniform(10, 40)))[..., None]
                for _ in range(int(rng.integers(0, 4))):
                    cv2.ellipse(patch, (int(rng.integers(8, 56)), int(rng.integers(8, 56))),
                                (int(rng.integers(2, 10)), int(rng.integers(1, 6))), float(rng.uniform(0, 180)),
                                0, 360, tuple(float(v) for v in rng.uniform(0, 0.35, 3)), -1, cv2.LINE_AA)
                mask = np.zeros((n, n), np.float32)
                cv2.ellipse(mask, (32, 32), (int(rng.integers(18, 31)), int(rng.integers(22, 31))), 0, 0, 360, 1.0, -1,
                            cv2.LINE_AA)
                mask = cv2.GaussianBlur(mask, (0, 0), 1.5)
                k = side / n
                _affine_paste(canvas, patch, k, k * rng.uniform(0.8, 1.3), ox, oy, mask)
            elif r < 0.7:  # part of a face: an eye, the mouth, the forehead, half a face
                p = self.portraits[int(rng.integers(0, 2))]
                fx, fy, fw, fh = p.face_box
                cw, ch = int(fw * rng.uniform(0.2, 0.55)), int(fh * rng.uniform(0.2, 0.55))
                x = int(rng.integers(max(0, fx - cw // 2), fx + fw - cw // 2))
                y = int(rng.integers(max(0, fy - ch // 2), fy + fh - ch // 2))
                piece = np.ascontiguousarray(p.image[y:y + ch, x:x + cw])
                if rng.random() < 0.5:
                    piece = np.ascontiguousarray(piece[:, ::-1])
                k = side / max(cw, ch)
                _affine_paste(canvas, piece, k, k, ox, oy)
            else:  # a face cut into tiles and shuffled
                if self.small_tiles > 0 and rng.random() < self.small_tiles:
                    side = float(np.exp(rng.uniform(math.log(16), math.log(48))))
                    ox, oy = rng.uniform(0, width - side), rng.uniform(0, height - side)
                p = self.portraits[int(rng.integers(0, 2))]
                fx, fy, fw, fh = p.face_box
                n = int(rng.integers(2, 5))
                tile = fw // n
                tiles = [p.image[fy + j * tile:fy + (j + 1) * tile, fx + i * tile:fx + (i + 1) * tile]
                         for j in range(n) for i in range(n)]
                order = rng.permutation(len(tiles))
                while np.all(order == np.arange(len(tiles))):
                    order = rng.permutation(len(tiles))
                rows = [np.concatenate([tiles[order[j * n + i]] for i in range(n)], axis=1) for j in range(n)]
                piece = np.ascontiguousarray(np.concatenate(rows, axis=0))
                k = side / piece.shape[1]
                _affine_paste(canvas, piece, k, k, ox, oy)

    # --- faces ---------------------------------------------------------------------------

    def face_source(self):
        """(a portrait or a face of a group photo to paste, whether it is a group face: its
        crop must stay tight, since a wide one would bring its neighbours' faces along)."""
        rng = self.rng
        if self.group_faces and rng.random() < self.faceapi:
            return self.group_faces[int(rng.integers(0, len(self.group_faces)))], True
        return self.portraits[int(rng.integers(0, 2))], False

    def group_frame(self, photo):
        """A crop of a group photo that holds all its faces, as the whole photo."""
        rng = self.rng
        ph, pw, _ = photo.image.shape
        x0 = min(x for x, _, _, _ in photo.faces)
        y0 = min(y for _, y, _, _ in photo.faces)
        x1 = max(x + w for x, _, w, _ in photo.faces)
        y1 = max(y + h for _, y, _, h in photo.faces)
        if rng.random() < 0.3:
            cx0, cy0, cx1, cy1 = 0, 0, pw, ph
        else:
            cx0, cy0 = int(rng.uniform(0, x0)), int(rng.uniform(0, y0))
            cx1, cy1 = int(rng.uniform(x1, pw)), int(rng.uniform(y1, ph))
        crop = np.ascontiguousarray(photo.image[cy0:cy1, cx0:cx1])
        if rng.random() < 0.5:
            crop = np.ascontiguousarray(crop[:, ::-1])
        canvas = cv2.resize(crop, (CANVAS, CANVAS), interpolation=cv2.INTER_AREA)
        fx, fy, fw, fh = photo.face_box
        share = math.sqrt(fw * fh / ((cx1 - cx0) * (cy1 - cy0)))
        scale = 1000.0 / math.sqrt((cx1 - cx0) * (cy1 - cy0))
        return canvas, share, ((cx1 - cx0) * scale, (cy1 - cy0) * scale)

    def paste(self, canvas, portrait, face_side, sx, sy, boxes=None, tight=False):
        """Pastes the portrait scaled so that its face box is face_side photo pixels wide
        (squashed by sx, sy onto the canvas), at a random place that keeps the whole face
        inside and covers no earlier face of boxes; returns the face box area in canvas
        pixels, or None when it found no place."""
        rng = self.rng
        height, width, _ = canvas.shape
        fx, fy, fw, fh = portrait.face_box
        ph, pw, _ = portrait.image.shape
        kx, ky = face_side / fw * sx, face_side / fw * sy
        # a crop of the portrait that holds the whole face
        if tight:
            cx0 = max(0, int(fx - fw * rng.uniform(0.05, 0.6)))
            cx1 = min(pw, int(fx + fw + fw * rng.uniform(0.05, 0.6)))
            cy0 = max(0, int(fy - fh * rng.uniform(0.05, 0.6)))
            cy1 = min(ph, int(fy + fh + fh * rng.uniform(0.1, 1.5)))
        else:
            cx0 = int(rng.uniform(0, fx)) if rng.random() < 0.5 else 0
            cy0 = int(rng.uniform(0, fy)) if rng.random() < 0.5 else 0
            cx1 = int(rng.uniform(fx + fw, pw)) if rng.random() < 0.5 else pw
            cy1 = int(rng.uniform(fy + fh, ph)) if rng.random() < 0.5 else ph
        crop = portrait.image[cy0:cy1, cx0:cx1]
        flip = rng.random() < 0.5
        if flip:
            crop = crop[:, ::-1]
            fx_c = (cx1 - cx0) - (fx - cx0) - fw
        else:
            fx_c = fx - cx0
        fy_c = fy - cy0
        crop = np.ascontiguousarray(crop)
        mask = None
        if rng.random() < 0.35:  # a cut-out person instead of a rectangle
            mh, mw = crop.shape[:2]
            mask = np.zeros((mh, mw), np.float32)
            cx, cy = fx_c + fw / 2, fy_c + fh / 2
            cv2.ellipse(mask, (int(cx), int(cy)), (int(fw * rng.uniform(0.72, 1.4)), int(fh * rng.uniform(0.72, 1.4))),
                        0, 0, 360, 1.0, -1)
            cv2.ellipse(mask, (int(cx), int(cy + fh * 1.4)), (int(fw * 1.4), int(fh * 1.0)), 0, 0, 360, 1.0, -1)
            mask = cv2.GaussianBlur(mask, (0, 0), max(1.0, fw * 0.03))
        face_x, face_y, face_w, face_h = fx_c * kx, fy_c * ky, fw * kx, fh * ky
        lo_x, hi_x = -face_x, width - face_x - face_w
        lo_y, hi_y = -face_y, height - face_y - face_h
        if hi_x < lo_x or hi_y < lo_y:
            return None
        tw, th = crop.shape[1] * kx, crop.shape[0] * ky
        for _ in range(12):
            ox, oy = rng.uniform(lo_x, hi_x), rng.uniform(lo_y, hi_y)
            if boxes is None or not any(_covers(ox, oy, tw, th, b) for b in boxes):
                break
        else:
            return None
        _affine_paste(canvas, crop, kx, ky, ox, oy, mask)
        if boxes is not None:
            boxes.append((ox + face_x, oy + face_y, face_w, face_h))
        return face_w * face_h

    def frame(self, portrait):
        """A crop of the portrait as the whole photo: (canvas, face share, photo size)."""
        rng = self.rng
        fx, fy, fw, fh = portrait.face_box
        ph, pw, _ = portrait.image.shape
        if rng.random() < 0.3:
            cx0, cy0, cx1, cy1 = 0, 0, pw, ph
        else:
            cx0, cy0 = int(rng.uniform(0, fx)), int(rng.uniform(0, fy))
            cx1, cy1 = int(rng.uniform(fx + fw, pw)), int(rng.uniform(fy + fh, ph))
        crop = np.ascontiguousarray(portrait.image[cy0:cy1, cx0:cx1])
        if rng.random() < 0.5:
            crop = np.ascontiguousarray(crop[:, ::-1])
        canvas = cv2.resize(crop, (CANVAS, CANVAS), interpolation=cv2.INTER_AREA)
        share = math.sqrt(fw * fh / ((cx1 - cx0) * (cy1 - cy0)))
        scale = 1000.0 / math.sqrt((cx1 - cx0) * (cy1 - cy0))
        return canvas, share, ((cx1 - cx0) * scale, (cy1 - cy0) * scale)

    def photometric(self, canvas):
        """Colour shifts and blur applied to the whole photo (what the Haar cascade sees too)."""
        rng = self.rng
        image = synth.jitter_colour(rng, np.clip(canvas, 0, 1))
        if rng.random() < 0.3:  # less or no colour
            grey = image.mean(axis=2, keepdims=True)
            t = 0.0 if rng.random() < 0.5 else rng.uniform(0.0, 0.8)
            image = image * t + grey * (1 - t)
        if rng.random() < 0.25:  # out of focus or a soft lens
            image = cv2.GaussianBlur(image, (0, 0), rng.uniform(0.5, 2.5))
        if rng.random() < 0.25:  # contrast
            mean = image.mean()
            image = (image - mean) * rng.uniform(0.6, 1.3) + mean
        return np.clip(image, 0, 1).astype(np.float32)

    def compose(self, kind=None):
        """Returns (256 x 256 x 3 image, target, canvas, (photo width, photo height)): the
        network input, the face size, the photo before the squash (for the Haar cascade)
        and the photo's proportions. kind: None (random), "none", "single", "group" or
        "frame" (a crop of one portrait as the whole photo)."""
        rng = self.rng
        if kind is None:
            kind = ["none", "none", "single", "single", "single", "group", "frame"][int(rng.integers(0, 7))]
        target = 0.0
        if kind == "frame" and self.groups and rng.random() < self.faceapi:
            canvas, target, (photo_w, photo_h) = self.group_frame(self.groups[int(rng.integers(0, len(self.groups)))])
        elif kind == "none" and self.groups and rng.random() < 0.5 * self.faceapi:
            canvas, (cw, ch) = self.face_free_frame()
            photo_w, photo_h = 1000.0 * math.sqrt(cw / ch), 1000.0 * math.sqrt(ch / cw)
            self.decoys(canvas, int(rng.integers(0, 4)))
        elif kind == "frame":
            canvas, target, (photo_w, photo_h) = self.frame(self.portraits[int(rng.integers(0, 2))])
        else:
            aspect = float(np.exp(rng.uniform(math.log(0.6), math.log(1.7))))
            # the photo's own proportions; the canvas is that photo squashed to a square
            photo_w, photo_h = (1000.0 * math.sqrt(aspect), 1000.0 / math.sqrt(aspect))
            sx, sy = CANVAS / photo_w, CANVAS / photo_h
            canvas = self.background(CANVAS, CANVAS)
            self.decoys(canvas, int(rng.integers(0, 4)) if kind != "none" else int(rng.integers(0, 6)))
            boxes = []
            if kind == "single":
                share = float(np.exp(rng.uniform(math.log(0.025), math.log(0.8))))
                if share > 0.06 and rng.random() < 0.3:  # people further back
                    for _ in range(int(rng.integers(1, 4))):
                        small = float(np.exp(rng.uniform(math.log(0.025), math.log(min(0.14, share * 0.8)))))
                        area = self.paste(canvas, self.face_source()[0],
                                          small * math.sqrt(photo_w * photo_h), sx, sy, boxes, tight=True)
                        if area is not None:
                            target = max(target, math.sqrt(area / (CANVAS * CANVAS)))
                source, tight = self.face_source()
                area = self.paste(canvas, source, share * math.sqrt(photo_w * photo_h), sx, sy, boxes, tight=tight)
                if area is not None:
                    target = max(target, math.sqrt(area / (CANVAS * CANVAS)))
            elif kind == "group":
                base = float(np.exp(rng.uniform(math.log(0.03), math.log(0.14))))
                for _ in range(int(rng.integers(2, 7))):
                    share = min(0.15, base * rng.uniform(0.7, 1.15))
                    source, tight = self.face_source()
                    area = self.paste(canvas, source, share * math.sqrt(photo_w * photo_h), sx, sy, boxes,
                                      tight=tight or rng.random() < 0.7)
                    if area is not None:
                        target = max(target, math.sqrt(area / (CANVAS * CANVAS)))
        canvas = self.photometric(canvas)
        image = cv2.resize(canvas, (SIZE, SIZE), interpolation=cv2.INTER_AREA)
        synth.add_grain(rng, image, rng.uniform(0.0, 0.02))
        return image.astype(np.float32), target, canvas, (photo_w, photo_h)

    def batch(self, count):
        images, targets = [], []
        for _ in range(count):
            image, target, _, _ = self.compose()
            images.append(image)
            targets.append(target)
        x = torch.from_numpy(np.stack(images)).permute(0, 3, 1, 2).contiguous()
        return x, torch.tensor(targets, dtype=torch.float32)


def _covers(ox, oy, tw, th, box, allowed=0.05):
    """Whether a paste of size tw x th at (ox, oy) hides more than `allowed` of the face box."""
    bx, by, bw, bh = box
    ix = max(0.0, min(ox + tw, bx + bw) - max(ox, bx))
    iy = max(0.0, min(oy + th, by + bh) - max(oy, by))
    return ix * iy > allowed * bw * bh


# ---------------------------------------------------------------------------------------
# Training

def _producer(seed, first, stride, count, queue, small_tiles, faceapi):
    """Makes batches first, first + stride, ... each from its own seed, so that the
    sequence of batches does not depend on how many producers run or how fast."""
    cv2.setNumThreads(1)
    torch.set_num_threads(1)
    composer = Composer(None, small_tiles, faceapi)
    index = first
    while True:
        composer.rng = np.random.default_rng([seed, index])
        x, y = composer.batch(count)
        queue.put((index, x.numpy(), y.numpy()))
        index += stride


class Batches:
    def __init__(self, seed, count, workers, first=0, small_tiles=0.0, faceapi=0.0):
        ctx = multiprocessing.get_context("fork")
        self.queues = [ctx.Queue(maxsize=6) for _ in range(workers)]
        self.procs = [ctx.Process(target=_producer, args=(seed, first + i, workers, count, q, small_tiles, faceapi),
                                  daemon=True)
                      for i, q in enumerate(self.queues)]
        for p in self.procs:
            p.start()
        self.first = first
        self.next = first

    def get(self):
        index, x, y = self.queues[(self.next - self.first) % len(self.queues)].get()
        assert index == self.next
        self.next += 1
        return torch.from_numpy(x), torch.from_numpy(y)

    def close(self):
        for p in self.procs:
            p.terminate()


def loss_of(raw, target):
    """Faces: the error of the logarithm (the same weight for the same relative error at
    every size, which is what the class thresholds read) and a push above half the target
    (at least 0.02), so that a small face stays clear of the dead zone: a false "no face"
    makes the engine reduce a group photo the most, where its faces are smallest; no face:
    a push below -EMPTY_MARGIN, so that the final ReLU gives exactly 0, also on pictures
    unlike any composition, where the value drifts."""
    has_face = target > 0
    face_loss = (torch.abs(torch.log(torch.clamp(raw, min=0.004)) - torch.log(torch.clamp(target, min=0.004)))
                 + 10 * F.relu(torch.clamp(0.5 * target, min=0.02) - raw))
    empty_loss = 10 * F.relu(raw + EMPTY_MARGIN)
    return torch.where(has_face, face_loss, empty_loss).mean()


def validation_set(seed, count=320, kinds=("none", "single", "single", "group", "frame"), faceapi=0.0):
    """Compositions of their own seed; faceapi as in Composer, so that a run trained on
    the group photos' faces is also chosen on them."""
    composer = Composer(np.random.default_rng(seed), faceapi=faceapi)
    images, targets = [], []
    for i in range(count):
        image, target, _, _ = composer.compose(kinds[i % len(kinds)])
        images.append(image)
        targets.append(target)
    return torch.from_numpy(np.stack(images)).permute(0, 3, 1, 2).contiguous(), np.array(targets)


def evaluate(net, x, targets):
    """(class accuracy, share of face-free pictures above 0.001, largest face-free output,
    share of pictures with a face answered "no face")."""
    with torch.no_grad():
        values = torch.cat([net(x[i:i + 32])[:, 0] for i in range(0, len(x), 32)]).numpy()
    right = np.mean([face_class(v) == face_class(t) for v, t in zip(values, targets)])
    empty, faces = values[targets == 0], values[targets > 0]
    return (float(right), float(np.mean(empty > ANY_FACE)) if len(empty) else 0.0,
            float(empty.max()) if len(empty) else 0.0, float(np.mean(faces <= ANY_FACE)) if len(faces) else 0.0)


def train(steps, seed, log=print, lr=2e-3, checkpoint=None, batch=16, workers=1, start_state=None,
          init_weights=None, validation_seed=None, fixed_norm=False, small_tiles=0.0, faceapi=0.0, seconds=None,
          fine=False):
    """Trains for steps; every 250 steps checkpoint(net, step, score, state) is called with
    the validation score (compositions from a seed not used for training batches).
    start_state goes on with an interrupted run; init_weights (a state dict) starts a new
    schedule from trained weights. fixed_norm keeps the normalisations at their running
    statistics, for weights read back from a model stream, whose statistics are folded
    into the convolutions: normalising by batch statistics would change what they do.
    small_tiles and faceapi go to the composer of the training batches (Composer). With
    seconds, the learning-rate schedule runs over whichever of the steps and the time ends
    first, and training stops there with a last validation (a machine shared with other
    jobs makes the time a step takes unknown). fine: a fresh network has the 64 x 64
    detector (started weights bring their own layout)."""
    torch.manual_seed(seed)
    net = FaceSizeNet(fine)
    if init_weights is not None:
        net = FaceSizeNet.from_state(init_weights)
    if start_state is not None:
        net = FaceSizeNet.from_state(start_state["net"])

    def training_mode():
        net.train()
        if fixed_norm:
            for module in net.modules():
                if isinstance(module, nn.BatchNorm2d):
                    module.eval()

    optimiser = torch.optim.Adam(net.parameters(), lr=lr, weight_decay=1e-5)
    first = 1
    if start_state is not None:
        # a resumed run goes on as it began
        fixed_norm = start_state.get("fixed_norm", False)
        small_tiles = start_state.get("small_tiles", 0.0)
        faceapi = start_state.get("faceapi", 0.0)
        optimiser.load_state_dict(start_state["optimiser"])
        first = start_state["step"] + 1
    net = net.to(memory_format=torch.channels_last)  # about twice as fast on the CPU
    training_mode()
    val_x, val_t = validation_set(seed + 5000 if validation_seed is None else validation_seed, faceapi=faceapi)
    if init_weights is not None or start_state is not None:
        net.eval()
        log("facesize start  validation: class accuracy %.3f, face-free above 0.001: %.3f (largest %.4f), "
            "false \"no face\": %.3f" % evaluate(net, val_x, val_t))
        training_mode()
    batches = Batches(seed, batch, workers, first - 1, small_tiles, faceapi)
    # a stopped run ends its producers too
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    start = time.time()
    running = None
    try:
        for step in range(first, steps + 1):
            progress = step / steps
            if seconds:
                progress = max(progress, (time.time() - start) / seconds)
                last = progress >= 1
                progress = min(progress, 1.0)
            else:
                last = step == steps
            for group in optimiser.param_groups:
                group["lr"] = lr * (0.03 + 0.97 * 0.5 * (1 + math.cos(math.pi * progress)))
            x, y = batches.get()
            x = x.contiguous(memory_format=torch.channels_last)
            if step <= 200:  # warm-up
                for group in optimiser.param_groups:
                    group["lr"] *= step / 200
            loss = loss_of(net.raw(x), y)
            optimiser.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
            optimiser.step()
            running = loss.item() if running is None else 0.98 * running + 0.02 * loss.item()
            if step % 100 == 0:
                log("facesize step %d  %.0fs  loss %.4f" % (step, time.time() - start, running))
            if step % 250 == 0 or last:
                net.eval()
                score = evaluate(net, val_x, val_t)
                log("facesize step %d  validation: class accuracy %.3f, face-free above 0.001: %.3f (largest %.4f), "
                    "false \"no face\": %.3f" % ((step,) + score))
                if checkpoint:
                    checkpoint(net, step, score, {"net": net.state_dict(), "optimiser": optimiser.state_dict(),
                                                  "step": step, "fixed_norm": fixed_norm,
                                                  "small_tiles": small_tiles, "faceapi": faceapi})
                training_mode()
            if last:
                if step < steps:
                    log("facesize: time is up at step %d" % step)
                break
    finally:
        batches.close()
    return net.eval()


def reference_input(seed):
    """A composition at 128 x 128 (the network pools globally, so any multiple of 32 runs)."""
    rng = np.random.default_rng(seed)
    image = Composer(rng).compose("single")[0]
    return np.ascontiguousarray(cv2.resize(image, (128, 128), interpolation=cv2.INTER_AREA))


# ---------------------------------------------------------------------------------------
# Comparison with the Haar frontal-face cascade

class HaarFaceSize:
    def __init__(self):
        self.cascade = cv2.CascadeClassifier(synth.HAAR_FRONTAL)

    def __call__(self, canvas, photo_w, photo_h):
        """Face size of the photo: canvas (the composition before the squash) is
        stretched back to the photo's proportions for detection."""
        width = int(round(photo_w * 0.8))
        height = int(round(photo_h * 0.8))
        photo = cv2.resize(canvas, (width, height), interpolation=cv2.INTER_AREA)
        gray = cv2.cvtColor((np.clip(photo, 0, 1) * 255).astype(np.uint8), cv2.COLOR_RGB2GRAY)
        faces = self.cascade.detectMultiScale(gray, 1.1, 5)
        if len(faces) == 0:
            return 0.0
        largest = max(w * h for (_, _, w, h) in faces)
        return math.sqrt(largest / (width * height))
