"""The face-size network "regression_facesize": a 256 x 256 RGB image (the whole photo,
squashed) in, one value out: the square root of the largest face box's share of the
image area, 0 when there is no face. The engine reads it against 0.25 (close-up), 0.14
(half length) and 0.001 (full length or group; at most 0.001 means no face).

Five 3x3 convolution stages with 2x2 average pooling between them (256 -> 8), global
average pooling, and two fully connected layers; the last one has a ReLU, so an image
without a face gives exactly 0.

Training material: compositions of the two portraits, scaled, cropped and pasted (alone
or in groups) onto backgrounds without faces, with exact targets from the face boxes.
"""
import math
import time

import cv2
import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

import modelstream
import synth

SIZE = 256
CANVAS = 512  # compositions are made at twice the network size, then area-averaged
CLOSE_UP, HALF_LENGTH, ANY_FACE = 0.25, 0.14, 0.001


def face_class(value):
    if value > CLOSE_UP:
        return 1
    if value > HALF_LENGTH:
        return 2
    if value > ANY_FACE:
        return 3
    return 0


class FaceSizeNet(nn.Module):
    CHANNELS = (8, 16, 24, 32, 48, 48)

    def __init__(self, norm=True):
        super().__init__()
        c = self.CHANNELS
        self.convs = nn.ModuleList([nn.Conv2d(3 if i == 0 else c[i - 1], c[i], 3, padding=1)
                                    for i in range(len(c))])
        # batch normalisation while training, folded into the convolutions by the export
        self.norms = nn.ModuleList([nn.BatchNorm2d(n) for n in c]) if norm else None
        self.fc1 = nn.Linear(c[-1], 32)
        self.fc2 = nn.Linear(32, 1)

    def raw(self, x):
        for i, conv in enumerate(self.convs):
            if i > 0:
                x = F.avg_pool2d(x, 2)
            x = conv(x)
            x = F.relu(self.norms[i](x) if self.norms is not None else x)
        x = x.mean(dim=(2, 3))
        return self.fc2(F.relu(self.fc1(x)))[:, 0]

    def forward(self, x):
        return F.relu(self.raw(x))[:, None]

    def export(self, timestamp):
        w = modelstream.StreamWriter(timestamp)
        x = w.input(3)
        for i, conv in enumerate(self.convs):
            if i > 0:
                x = w.avgpool2(x)
            weight, bias = modelstream.fold_batch_norm(conv, self.norms[i] if self.norms is not None else None)
            x = w.conv(x, weight, bias, "relu")
        x = w.global_average(x)
        x = w.dense(x, self.fc1.weight.detach().numpy(), self.fc1.bias.detach().numpy(), "relu")
        w.dense(x, self.fc2.weight.detach().numpy(), self.fc2.bias.detach().numpy(), "relu")
        return w.bytes()


def load(path):
    net = FaceSizeNet(norm=False)
    with open(path, "rb") as f:
        modelstream.load_into(list(net.convs) + [net.fc1, net.fc2], f.read())
    return net.eval()


# ---------------------------------------------------------------------------------------
# Compositions

class Composer:
    def __init__(self, rng):
        self.rng = rng
        self.portraits = synth.portraits()
        # regions of the portraits that hold no face: flags, shuttle, suit, sky
        self.backdrops = [
            self.portraits[0].image[0:512, 330:512], self.portraits[0].image[250:512, 0:170],
            self.portraits[0].image[300:512, 280:512], self.portraits[1].image[0:330, 0:150],
            self.portraits[1].image[0:300, 380:512], self.portraits[1].image[400:600, 0:512],
        ]

    def background(self, width, height):
        rng = self.rng
        choice = rng.random()
        if choice < 0.35:
            piece = self.backdrops[int(rng.integers(0, len(self.backdrops)))]
            if rng.random() < 0.5:
                piece = piece[:, ::-1]
            image = cv2.resize(np.ascontiguousarray(piece), (width, height), interpolation=cv2.INTER_LINEAR)
        elif choice < 0.5:
            image = synth.procedural_skin(rng, height, width)
        else:
            c0, c1 = rng.uniform(0, 1, 3), rng.uniform(0, 1, 3)
            t = np.linspace(0, 1, height)[:, None, None] if rng.random() < 0.5 else np.linspace(0, 1, width)[None, :, None]
            image = np.broadcast_to(c0 * (1 - t) + c1 * t, (height, width, 3)).astype(np.float32).copy()
            image += 0.1 * synth.smooth_noise(rng, (height, width), rng.uniform(10, 100))[..., None]
            for _ in range(int(rng.integers(0, 12))):
                colour = tuple(float(v) for v in rng.uniform(0, 1, 3))
                p = (int(rng.integers(0, width)), int(rng.integers(0, height)))
                if rng.random() < 0.5:
                    q = (int(rng.integers(0, width)), int(rng.integers(0, height)))
                    cv2.rectangle(image, p, q, colour, -1 if rng.random() < 0.6 else int(rng.integers(1, 6)))
                else:
                    cv2.circle(image, p, int(rng.integers(3, max(4, width // 3))), colour, -1)
        return np.clip(image, 0, 1).astype(np.float32)

    def paste(self, canvas, portrait, face_side, sx, sy):
        """Pastes the portrait scaled so that its face box is face_side canvas pixels wide
        (before the squash sx, sy), at a random place that keeps the face inside; returns
        the face box area in canvas pixels."""
        rng = self.rng
        height, width, _ = canvas.shape
        fx, fy, fw, fh = portrait.face_box
        scale = face_side / fw
        kx, ky = scale * sx, scale * sy
        ph, pw, _ = portrait.image.shape
        # a random crop of the portrait that holds the whole face
        cx0 = int(rng.uniform(0, fx)) if rng.random() < 0.5 else 0
        cy0 = int(rng.uniform(0, fy)) if rng.random() < 0.5 else 0
        cx1 = int(rng.uniform(fx + fw, pw)) if rng.random() < 0.5 else pw
        cy1 = int(rng.uniform(fy + fh, ph)) if rng.random() < 0.5 else ph
        crop = portrait.image[cy0:cy1, cx0:cx1]
        if rng.random() < 0.5:
            crop = crop[:, ::-1]
            fx_c = (cx1 - cx0) - (fx - cx0) - fw
        else:
            fx_c = fx - cx0
        fy_c = fy - cy0
        tw, th = max(1, int(round(crop.shape[1] * kx))), max(1, int(round(crop.shape[0] * ky)))
        method = cv2.INTER_AREA if kx < 1 else cv2.INTER_LINEAR
        scaled = cv2.resize(np.ascontiguousarray(crop), (tw, th), interpolation=method)
        face_x, face_y, face_w, face_h = fx_c * kx, fy_c * ky, fw * kx, fh * ky
        # place: the face box inside the canvas
        lo_x, hi_x = -face_x, width - face_x - face_w
        lo_y, hi_y = -face_y, height - face_y - face_h
        if hi_x < lo_x or hi_y < lo_y:
            return None
        ox = int(round(rng.uniform(lo_x, hi_x)))
        oy = int(round(rng.uniform(lo_y, hi_y)))
        x0, y0 = max(0, ox), max(0, oy)
        x1, y1 = min(width, ox + tw), min(height, oy + th)
        if x1 <= x0 or y1 <= y0:
            return None
        canvas[y0:y1, x0:x1] = scaled[y0 - oy:y1 - oy, x0 - ox:x1 - ox]
        return face_w * face_h

    def compose(self, kind=None):
        """Returns (256 x 256 x 3 image, target). kind: None (random), "none", "single", "group"."""
        rng = self.rng
        aspect = float(np.exp(rng.uniform(math.log(0.6), math.log(1.7))))
        # the photo's own proportions; the canvas is that photo squashed to a square
        photo_w, photo_h = (1000.0 * math.sqrt(aspect), 1000.0 / math.sqrt(aspect))
        sx, sy = CANVAS / photo_w, CANVAS / photo_h
        canvas = self.background(CANVAS, CANVAS)
        if kind is None:
            kind = rng.choice(["none", "single", "single", "single", "single", "group"])
        target = 0.0
        if kind == "single":
            share = float(np.exp(rng.uniform(math.log(0.03), math.log(0.75))))
            side = share * math.sqrt(photo_w * photo_h)
            portrait = self.portraits[int(rng.integers(0, 2))]
            area = self.paste(canvas, portrait, side, sx, sy)
            if area is not None:
                target = math.sqrt(area / (CANVAS * CANVAS))
        elif kind == "group":
            for _ in range(int(rng.integers(2, 6))):
                share = float(np.exp(rng.uniform(math.log(0.03), math.log(0.14))))
                side = share * math.sqrt(photo_w * photo_h)
                portrait = self.portraits[int(rng.integers(0, 2))]
                area = self.paste(canvas, portrait, side, sx, sy)
                if area is not None:
                    target = max(target, math.sqrt(area / (CANVAS * CANVAS)))
        image = cv2.resize(canvas, (SIZE, SIZE), interpolation=cv2.INTER_AREA)
        image = synth.jitter_colour(rng, image)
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


def loss_of(raw, target):
    has_face = target > 0
    face_loss = torch.abs(raw - target) / (target + 0.05)
    empty_loss = F.relu(raw + 0.03) * 10
    return torch.where(has_face, face_loss, empty_loss).mean()


def train(steps, seed, log=print, lr=3e-3, checkpoint=None):
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    composer = Composer(rng)
    net = FaceSizeNet()
    optimiser = torch.optim.Adam(net.parameters(), lr=lr)
    start = time.time()
    running = None
    for step in range(1, steps + 1):
        for group in optimiser.param_groups:
            group["lr"] = lr * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * step / steps)))
        x, y = composer.batch(16)
        loss = loss_of(net.raw(x), y)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        running = loss.item() if running is None else 0.98 * running + 0.02 * loss.item()
        if step % 500 == 0 and checkpoint:
            checkpoint(net, step)
        if step % 100 == 0:
            log("facesize step %d  %.0fs  loss %.4f" % (step, time.time() - start, running))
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
        gray = cv2.cvtColor((photo * 255).astype(np.uint8), cv2.COLOR_RGB2GRAY)
        faces = self.cascade.detectMultiScale(gray, 1.1, 5)
        if len(faces) == 0:
            return 0.0
        largest = max(w * h for (_, _, w, h) in faces)
        return math.sqrt(largest / (width * height))
