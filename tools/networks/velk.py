"""The blemish network "Velk": RGB tile in, two maps out (red blemishes, moles), each in
[0, 1], about 0 on clean skin and on the face's own features.

A small U-shaped convolutional network over three scales (full, 1/2, 1/4) and, with
`deep`, a fourth at 1/8, fed with the tile, its local mean (pooled twice and enlarged
twice) and, with `ratio`, the tile's difference from that mean over the mean: 3x3
convolutions with ReLU, 2x2 average pooling, bilinear up-sampling by 2, concatenation
with the skip branch, and a 1x1 convolution with a sigmoid. It reaches 28 pixels each way
(52 with the 1/8 level), below the tiler's 64-pixel margin. The widths per scale are set
when it is made; the committed network has 12, 16, 32 and 32 channels, the ratio input
and the 1/8 level, and costs about 10,600 multiply-adds a pixel (about 12.5 GFLOP per
768 x 768 tile).
"""
import math
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

import modelstream
import synth

PATCH = 128
CONTRAST_GAIN = 10.0


# The ratio input: the tile's difference from its local mean over that mean (times
# RATIO_GAIN), the same for a blemish on pale or dark skin, in bright or dim light. The
# engine has no division, so 1 / (mean + RATIO_FLOOR) is a piecewise-linear sum of ReLU
# hinges at GAIN_KNOTS (two fixed 1x1 convolutions) and the difference is multiplied by it.
RATIO_GAIN = 3.0
RATIO_FLOOR = 0.06
GAIN_KNOTS = (0.0, 0.02, 0.04, 0.07, 0.1, 0.15, 0.2, 0.3, 0.4, 0.55, 0.7, 0.85, 1.0)


def gain_hinges():
    """(slopes d_i, knots t_i, value at the last knot) of f(m) = top - sum_i d_i relu(t_i - m),
    the piecewise-linear interpolant of RATIO_GAIN / (m + RATIO_FLOOR) at GAIN_KNOTS
    (constant beyond the last knot)."""
    t = np.array(GAIN_KNOTS, np.float64)
    f = RATIO_GAIN / (t + RATIO_FLOOR)
    slopes = np.diff(f) / np.diff(t)  # slope on each segment
    d = np.empty(len(t) - 1)
    d[-1] = slopes[-1]
    d[:-1] = slopes[:-1] - slopes[1:]
    return d, t[1:], f[-1]


class VelkNet(nn.Module):
    """With norm set, every 3x3 convolution is followed by a batch normalisation while
    training; the export folds it into the convolution, and the loaded model has none.
    ratio: the first layer also sees the ratio input; deep: a fourth level at 1/8
    resolution (c3 channels) widens the receptive field for large blemishes."""
    BASE = ("enc1a", "enc1b", "enc2a", "enc2b", "enc3a", "enc3b", "dec2", "dec1")
    DEEP = ("enc4a", "enc4b", "dec3")

    def __init__(self, c1=8, c2=16, c3=32, norm=True, ratio=False, deep=False):
        super().__init__()
        self.widths = (c1, c2, c3)
        self.ratio, self.deep = ratio, deep
        shapes = {"enc1a": (9 if ratio else 6, c1), "enc1b": (c1, c1), "enc2a": (c1, c2), "enc2b": (c2, c2),
                  "enc3a": (c2, c3), "enc3b": (c3, c3), "dec2": (c3 + c2, c2), "dec1": (c2 + c1, c1),
                  "enc4a": (c3, c3), "enc4b": (c3, c3), "dec3": (2 * c3, c3)}
        for name in self.names():
            cin, cout = shapes[name]
            setattr(self, name, nn.Conv2d(cin, cout, 3, padding=1))
            setattr(self, name + "_norm", nn.BatchNorm2d(cout) if norm else None)
        self.head = nn.Conv2d(c1, 2, 1)
        if ratio:
            d, t, top = gain_hinges()
            n = len(t)
            hinge = torch.zeros(3 * n, 3, 1, 1)
            mix = torch.zeros(3, 3 * n, 1, 1)
            for c in range(3):
                hinge[c * n:(c + 1) * n, c] = -1.0
                mix[c, c * n:(c + 1) * n, 0, 0] = -torch.from_numpy(d).float()
            self.register_buffer("gain_hinge_weight", hinge)
            self.register_buffer("gain_hinge_bias", torch.from_numpy(np.tile(t, 3)).float())
            self.register_buffer("gain_mix_weight", mix)
            self.register_buffer("gain_mix_bias", torch.full((3,), float(top)))

    def names(self):
        return self.BASE + (self.DEEP if self.deep else ())

    @classmethod
    def from_state(cls, state):
        """A network shaped for a checkpoint state (its widths and options read from the weights)."""
        widths = [state[name + ".weight"].shape[0] for name in ("enc1a", "enc2a", "enc3a")]
        net = cls(*widths, norm=any(key.endswith("_norm.weight") for key in state),
                  ratio=state["enc1a.weight"].shape[1] == 9, deep="enc4a.weight" in state)
        net.load_state_dict(state)
        return net

    def block(self, name, x):
        x = getattr(self, name)(x)
        norm = getattr(self, name + "_norm")
        return F.relu(norm(x) if norm is not None else x)

    @staticmethod
    def local_mean(x):
        """The tile blurred over about 8 pixels: two 2x2 poolings and two bilinear
        enlargements. Beside the tile itself it lets the first layer see local contrast."""
        small = F.avg_pool2d(F.avg_pool2d(x, 2), 2)
        up = F.interpolate(small, scale_factor=2, mode="bilinear", align_corners=False)
        return F.interpolate(up, scale_factor=2, mode="bilinear", align_corners=False)

    def gain(self, mean):
        hinges = F.relu(F.conv2d(mean, self.gain_hinge_weight, self.gain_hinge_bias))
        return F.conv2d(hinges, self.gain_mix_weight, self.gain_mix_bias)

    def logits(self, x):
        b = self.block
        # the tile and its local contrast, amplified: a blemish changes the colour by a few
        # hundredths, which the first layer sees at once this way. The export folds the
        # difference and the gain into the first layer's weights on (tile, local mean).
        mean = self.local_mean(x)
        contrast = x - mean
        parts = [x, CONTRAST_GAIN * contrast]
        if self.ratio:
            parts.append(contrast * self.gain(mean))
        e1 = b("enc1b", b("enc1a", torch.cat(parts, 1)))
        e2 = b("enc2b", b("enc2a", F.avg_pool2d(e1, 2)))
        e3 = b("enc3b", b("enc3a", F.avg_pool2d(e2, 2)))
        if self.deep:
            e4 = b("enc4b", b("enc4a", F.avg_pool2d(e3, 2)))
            u3 = F.interpolate(e4, scale_factor=2, mode="bilinear", align_corners=False)
            e3 = b("dec3", torch.cat([u3, e3], 1))
        u2 = F.interpolate(e3, scale_factor=2, mode="bilinear", align_corners=False)
        d2 = b("dec2", torch.cat([u2, e2], 1))
        u1 = F.interpolate(d2, scale_factor=2, mode="bilinear", align_corners=False)
        d1 = b("dec1", torch.cat([u1, e1], 1))
        return self.head(d1)

    def forward(self, x):
        return torch.sigmoid(self.logits(x))

    def export(self, timestamp):
        w = modelstream.StreamWriter(timestamp)

        def conv(src, name):
            weight, bias = modelstream.fold_batch_norm(getattr(self, name), getattr(self, name + "_norm"))
            return w.conv(src, weight, bias, "relu")

        def numpy(t):
            return t.detach().numpy()

        x = w.input(3)
        mean = w.upsample_bilinear(w.upsample_bilinear(w.avgpool2(w.avgpool2(x))))
        weight, bias = modelstream.fold_batch_norm(self.enc1a, self.enc1a_norm)
        on_tile, on_contrast = weight[:, :3], weight[:, 3:6]
        first = [on_tile + CONTRAST_GAIN * on_contrast, -CONTRAST_GAIN * on_contrast]
        if self.ratio:
            hinges = w.conv(mean, numpy(self.gain_hinge_weight), numpy(self.gain_hinge_bias), "relu")
            gain = w.conv(hinges, numpy(self.gain_mix_weight), numpy(self.gain_mix_bias), "line")
            relative = w.multiply(w.subtract(x, mean), gain)
            source = w.concat(x, mean, relative)
            first.append(weight[:, 6:9])
        else:
            source = w.concat(x, mean)
        e1 = conv(w.conv(source, np.concatenate(first, 1), bias, "relu"), "enc1b")
        e2 = conv(conv(w.avgpool2(e1), "enc2a"), "enc2b")
        e3 = conv(conv(w.avgpool2(e2), "enc3a"), "enc3b")
        if self.deep:
            e4 = conv(conv(w.avgpool2(e3), "enc4a"), "enc4b")
            e3 = conv(w.concat(w.upsample_bilinear(e4), e3), "dec3")
        d2 = conv(w.concat(w.upsample_bilinear(e3), e2), "dec2")
        d1 = conv(w.concat(w.upsample_bilinear(d2), e1), "dec1")
        w.conv(d1, numpy(self.head.weight), numpy(self.head.bias), "sigm")
        return w.bytes()


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    layers = modelstream.read_stream(data)
    ratio = any(l["type"] == "mult" for l in layers)
    convs = [l for l in layers if l["type"] == "co2d"][2 if ratio else 0:]
    deep = len(convs) == len(VelkNet.BASE) + len(VelkNet.DEEP) + 1
    net = VelkNet(*(convs[i]["weights"].shape[0] for i in (0, 2, 4)), norm=False, ratio=ratio, deep=deep)
    # the stream's order: the encoder, the 1/8 level, the decoder
    order = VelkNet.BASE[:6] + (VelkNet.DEEP if deep else ()) + VelkNet.BASE[6:]
    # the ratio input's gain is fixed: its two layers are read into throwaway modules
    hinges = 3 * (len(GAIN_KNOTS) - 1)
    fixed = [nn.Conv2d(3, hinges, 1), nn.Conv2d(hinges, 3, 1)] if ratio else []
    modelstream.load_into(fixed + [getattr(net, n) for n in order] + [net.head], data)
    with torch.no_grad():  # back from weights on (tile, local mean) to (tile, contrast)
        on_tile, on_mean = net.enc1a.weight[:, :3].clone(), net.enc1a.weight[:, 3:6].clone()
        net.enc1a.weight[:, :3] = on_tile + on_mean
        net.enc1a.weight[:, 3:6] = -on_mean / CONTRAST_GAIN
    return net.eval()


def extended(net, ratio, deep):
    """A copy of net (without batch normalisation) with the ratio input and/or the 1/8
    level added, computing the same maps: the first layer reads nothing from the ratio
    input yet, and the new level's merge starts as the identity on the 1/4 level (its
    input is a ReLU's output), reading nothing from the new level's enlarged answer."""
    assert all(getattr(net, name + "_norm") is None for name in net.names()), "fold the batch norms first"
    ratio, deep = ratio or net.ratio, deep or net.deep
    out = VelkNet(*net.widths, norm=False, ratio=ratio, deep=deep)
    state = out.state_dict()  # the new level's encoder keeps its random start
    state.update({k: v for k, v in net.state_dict().items() if not k.startswith("gain_")})
    with torch.no_grad():
        if ratio and not net.ratio:
            weight = torch.zeros_like(out.enc1a.weight)
            weight[:, :6] = state["enc1a.weight"]
            state["enc1a.weight"] = weight
        if deep and not net.deep:
            c3 = net.widths[2]
            merge = torch.zeros_like(out.dec3.weight)
            for c in range(c3):
                merge[c, c3 + c, 1, 1] = 1.0
            state["dec3.weight"], state["dec3.bias"] = merge, torch.zeros(c3)
    out.load_state_dict(state)
    return out


def widened(net, c1, c2, c3):
    """A wider copy of net (without batch normalisation) that computes the same maps: each
    old channel keeps its weights and reads nothing from the new ones, so training goes on
    from where net stood, and the new channels, started at random, learn what it missed.
    The ratio input and the 1/8 level (as wide as the 1/4 level) stay as net has them."""
    o1, o2, o3 = net.widths
    assert all(n >= o for n, o in zip((c1, c2, c3), net.widths))
    assert all(getattr(net, name + "_norm") is None for name in net.names()), "fold the batch norms first"
    wide = VelkNet(c1, c2, c3, norm=False, ratio=net.ratio, deep=net.deep)
    one, two, three = (o1, c1), (o2, c2), (o3, c3)
    source = (9, 9) if net.ratio else (6, 6)
    layers = {  # output channels and the channel groups read, in order (old, new)
        "enc1a": (one, [source]), "enc1b": (one, [one]), "enc2a": (two, [one]), "enc2b": (two, [two]),
        "enc3a": (three, [two]), "enc3b": (three, [three]), "dec2": (two, [three, two]),
        "dec1": (one, [two, one]), "head": ((2, 2), [one])}
    if net.deep:
        layers.update({"enc4a": (three, [three]), "enc4b": (three, [three]), "dec3": (three, [three, three])})
    with torch.no_grad():
        for name, ((old_out, _), groups) in layers.items():
            source, target = getattr(net, name), getattr(wide, name)
            target.weight[:old_out] = 0
            old_at = new_at = 0
            for old_in, new_in in groups:
                target.weight[:old_out, new_at:new_at + old_in] = source.weight[:, old_at:old_at + old_in]
                old_at, new_at = old_at + old_in, new_at + new_in
            target.bias[:old_out] = source.bias
    return wide


def macs_per_pixel(net):
    scale = {"enc1a": 1, "enc1b": 1, "enc2a": 4, "enc2b": 4, "enc3a": 16, "enc3b": 16,
             "enc4a": 64, "enc4b": 64, "dec3": 16, "dec2": 4, "dec1": 1, "head": 1}  # pixels per full-resolution pixel
    total = sum(getattr(net, n).weight.numel() / scale[n] for n in net.names() + ("head",))
    if net.ratio:
        total += net.gain_hinge_weight.numel() + net.gain_mix_weight.numel()
    return total


# ---------------------------------------------------------------------------------------
# Training samples
#
# Targets per pixel and channel: 1 blemish (the disc with its halo, so that a fill of the
# marked area covers the whole visible change), 0 clean, IGNORE where either answer is
# acceptable: synth.BAND pixels around each target (the pipeline dilates its labels by one
# pixel and a fill a little larger than the blemish does no harm) and the whole area of
# blemishes too faint or too small to tell from pores and grain.

IGNORE = -1.0
FAINT_CONTRAST = 0.06
TINY_DIAMETER = 1.5
# share of training blemishes drawn from the hard part of the range that matters most:
# 2.5 to 8 pixels across at 7 to 20 % contrast (the rest as on real skin)
FOCUS = 0.0
# share of training samples of procedural skin (the rest are crops of the portraits)
PROCEDURAL = 0.35
# share of the photo samples made as the plug-in makes its tiles: a crop enlarged to
# camera size with grain, planted there, JPEG-compressed or sharpened now and then, and
# box-reduced by a downscale factor of 1 to 5 (pipeline.box_reduce, the tiler's reduction)
CAMERA = 0.0
# share of the camera-scale samples taken from the face-api group photos (more faces and
# skin tones than the two portraits)
FACEAPI = 0.5
# share of the samples seen under light of another colour and exposure (colour_cast)
CAST = 0.0
# share of the camera-scale samples whose blemishes all lie within NEAR_PIXELS network
# pixels of the skin's edge: beside eyes, brows, nostrils, lips and the face's outline,
# where a dark or red feature nearby is labelled clean and blemishes are missed most
NEAR = 0.0
NEAR_PIXELS = 10
# the largest blemish of the camera-scale samples, in network pixels across (the network
# trained on at most 32 answered nothing inside blemishes of 32 and more)
LARGEST_CAMERA_DIAMETER = 64.0
# weight of a blemish pixel in the cross-entropy against a clean one's 1
POSITIVE_WEIGHT = 3.0


def colour_cast(rng, image):
    """The sample under coloured light (the group photos' blue and purple stage light, a
    tungsten lamp) and at another exposure: channel gains apart by about 20 %, their mean
    kept, the whole 0.45 to 1.2 times as bright."""
    gains = np.exp(rng.normal(0, 0.18, 3))
    exposure = float(np.exp(rng.uniform(math.log(0.45), math.log(1.2))))
    return np.clip(image * (gains / gains.mean() * exposure).astype(np.float32), 0, 1)


def training_blemish(rng):
    kind, diameter, contrast = synth.random_blemish(rng)
    if FOCUS > 0 and rng.random() < FOCUS:
        diameter = float(np.exp(rng.uniform(math.log(2.5), math.log(8.0))))
        contrast = float(rng.uniform(0.07, 0.20))
    return kind, diameter, contrast


def camera_blemish(rng):
    """A blemish for camera-scale samples: sizes at network scale from 1.2 to 64 pixels
    across (a blemish of 30 photo pixels' radius is 60 across at a downscale factor of 1,
    where a portrait class one step off puts a group photo), more small ones, and more of
    the faint ones a reduced camera photo holds."""
    kind = synth.KINDS[int(rng.choice(3, p=[0.45, 0.25, 0.30]))]
    diameter = float(np.exp(rng.uniform(math.log(1.2), math.log(LARGEST_CAMERA_DIAMETER))))
    if rng.random() < 0.5:
        diameter = float(np.exp(rng.uniform(math.log(1.2), math.log(8.0))))
    contrast = float(rng.uniform(0.05, 0.40)) if rng.random() < 0.6 else float(rng.uniform(0.06, 0.18))
    return kind, diameter, contrast


def plant_with_targets(rng, image, allowed, count, targets, k=1, draw=None):
    """Plants up to count blemishes at allowed pixels into image and writes their targets
    (channel 0 red blemishes, channel 1 moles; the other channel of a blemish is clean).
    k: photo pixels per network pixel (sizes and the band are drawn at network scale and
    planted k times larger); draw: the size and contrast law (training_blemish)."""
    import cv2
    ys, xs = np.nonzero(allowed)
    placed = []
    ring = np.ones((2 * synth.BAND * k + 1, 2 * synth.BAND * k + 1), np.uint8)
    for _ in range(count):
        if len(ys) == 0:
            break
        i = int(rng.integers(0, len(ys)))
        cx, cy = xs[i] + rng.uniform(-0.5, 0.5), ys[i] + rng.uniform(-0.5, 0.5)
        kind, d_net, contrast = (draw or training_blemish)(rng)
        diameter = d_net * k
        if any((cx - px) ** 2 + (cy - py) ** 2 < ((d + diameter) * 0.8 + 4 * k) ** 2 for px, py, d in placed):
            continue
        y0, x0, footprint, target = synth.plant(rng, image, kind, cx, cy, diameter, contrast)
        h, w = target.shape
        channel = 1 if kind == "mole" else 0
        window = targets[y0:y0 + h, x0:x0 + w, channel]
        band = (cv2.dilate(target.astype(np.uint8), ring) > 0) & (window != 1.0)
        window[band] = IGNORE
        faint = contrast < FAINT_CONTRAST or d_net < TINY_DIAMETER
        window[target] = IGNORE if faint else 1.0
        placed.append((cx, cy, diameter))
    return placed


def reduce_targets(targets, k):
    """Targets at photo scale box-reduced by k to network scale: a network pixel is a
    blemish where at least half of it is, clean where all of it is, ignored otherwise."""
    if k == 1:
        return targets
    h, w, c = targets.shape
    blocks = targets[:h // k * k, :w // k * k].reshape(h // k, k, w // k, k, c)
    on = (blocks == 1.0).mean(axis=(1, 3))
    clean = (blocks == 0.0).all(axis=(1, 3))
    out = np.full(on.shape, IGNORE, np.float32)
    out[clean] = 0.0
    out[on >= 0.5] = 1.0
    return out


class SampleMaker:
    def __init__(self, rng):
        self.rng = rng
        self.portraits = synth.portraits()
        self.groups = synth.faceapi_photos() if CAMERA > 0 and FACEAPI > 0 else []

    def camera(self, size):
        """A crop as the tiler sees a reduced camera photo: the source enlarged (or
        reduced) to camera scale, grain and blemishes added there, then box-reduced by k."""
        import cv2
        rng = self.rng
        group = self.groups and rng.random() < FACEAPI
        source = self.groups[int(rng.integers(0, len(self.groups)))] if group else \
            self.portraits[int(rng.integers(0, len(self.portraits)))]
        k = int(rng.integers(1, 6))
        # how large the source appears at network scale
        # (a portrait class one step off halves or doubles it: 0.5 to 2 times the class's)
        m = float(np.exp(rng.uniform(math.log(0.5 if group else 1.0), math.log(2.5 if group else 4.5))))
        height, width, _ = source.image.shape
        span = int(math.ceil(size / m)) + 2
        if rng.random() < 0.7:
            fx, fy, fw, fh = source.faces[int(rng.integers(0, len(source.faces)))] if group else source.face_box
            cx, cy = rng.uniform(fx, fx + fw), rng.uniform(fy, fy + fh * 1.2)
        else:
            cx, cy = rng.uniform(0, width), rng.uniform(0, height)
        x0 = int(np.clip(cx - span / 2, 0, max(0, width - span)))
        y0 = int(np.clip(cy - span / 2, 0, max(0, height - span)))
        crop = source.image[y0:y0 + span, x0:x0 + span]
        skin = source.skin[y0:y0 + span, x0:x0 + span]
        photo_size = size * k
        big = synth.rescale(crop, photo_size / max(1, span - 2))
        bigskin = synth.rescale_mask(skin, big.shape)
        image = np.zeros((photo_size, photo_size, 3), np.float32)
        mask = np.zeros((photo_size, photo_size), bool)
        h, w = min(photo_size, big.shape[0]), min(photo_size, big.shape[1])
        image[:h, :w], mask[:h, :w] = big[:h, :w], bigskin[:h, :w]
        if h < photo_size or w < photo_size:
            image = np.pad(image[:h, :w], ((0, photo_size - h), (0, photo_size - w), (0, 0)), mode="edge")
        synth.add_grain(rng, image, rng.uniform(0.002, 0.014))
        targets = np.zeros((photo_size, photo_size, 2), np.float32)
        if NEAR > 0 and rng.random() < NEAR:
            near = mask & (cv2.distanceTransform(mask.astype(np.uint8), cv2.DIST_L2, 5) < NEAR_PIXELS * k)
            if near.any():
                mask = near
        if rng.random() < 0.9:
            plant_with_targets(rng, image, mask, int(rng.integers(1, 10)), targets, k, camera_blemish)
        if rng.random() < 0.3:  # a camera's or editor's sharpening
            soft = cv2.GaussianBlur(image, (0, 0), rng.uniform(0.8, 2.0))
            image = np.clip(image + rng.uniform(0.2, 1.0) * (image - soft), 0, 1)
        if rng.random() < 0.5:  # a camera's white balance: warmer or cooler, greener or more magenta
            warm, tint = rng.normal(0, 0.08), rng.normal(0, 0.04)
            gains = np.exp(np.array([warm, tint, -warm], np.float32))
            image = np.clip(image * gains / gains.max() * rng.uniform(0.9, 1.0), 0, 1)
        if rng.random() < 0.3:
            eight = np.clip(image * 255 + 0.5, 0, 255).astype(np.uint8)
            ok, data = cv2.imencode(".jpg", eight, [cv2.IMWRITE_JPEG_QUALITY, int(rng.integers(70, 96))])
            image = cv2.imdecode(data, cv2.IMREAD_UNCHANGED).astype(np.float32) / 255
        import pipeline
        return pipeline.box_reduce(np.ascontiguousarray(image, dtype=np.float32), k), reduce_targets(targets, k)

    def procedural(self, size):
        import cv2
        rng = self.rng
        image = synth.procedural_skin(rng, size, size)
        targets = np.zeros((size, size, 2), np.float32)
        before = image.copy()
        synth.draw_negatives(rng, image, int(rng.integers(0, 5)))
        touched = np.abs(image - before).max(axis=2) > 0.01
        touched = cv2.dilate(touched.astype(np.uint8), np.ones((9, 9), np.uint8)) > 0
        allowed = ~touched
        allowed[:4] = allowed[-4:] = False
        allowed[:, :4] = allowed[:, -4:] = False
        plant_with_targets(rng, image, allowed, int(rng.integers(0, 9)), targets)
        return image, targets

    def portrait(self, size):
        rng = self.rng
        p = self.portraits[int(rng.integers(0, len(self.portraits)))]
        height, width, _ = p.image.shape
        # the network sees a portrait at about 1 to 4.5 times its size here: the photos
        # of the plug-in's users reduced by the downscale factor
        factor = float(np.exp(rng.uniform(math.log(1.0), math.log(4.5))))
        span = int(math.ceil(size / factor)) + 2
        fx, fy, fw, fh = p.face_box
        if rng.random() < 0.6:
            cx = rng.uniform(fx, fx + fw)
            cy = rng.uniform(fy, fy + fh * 1.3)
        else:  # hair, clothes, background: all negatives
            cx, cy = rng.uniform(0, width), rng.uniform(0, height)
        x0 = int(np.clip(cx - span / 2, 0, max(0, width - span)))
        y0 = int(np.clip(cy - span / 2, 0, max(0, height - span)))
        crop = p.image[y0:y0 + span, x0:x0 + span]
        skin = p.skin[y0:y0 + span, x0:x0 + span]
        big = synth.rescale(crop, factor)
        bigskin = synth.rescale_mask(skin, big.shape)
        image = np.zeros((size, size, 3), np.float32)
        mask = np.zeros((size, size), bool)
        h, w = min(size, big.shape[0]), min(size, big.shape[1])
        image[:h, :w] = big[:h, :w]
        mask[:h, :w] = bigskin[:h, :w]
        if h < size or w < size:  # edge of the photo: repeat its border like the tiler
            image = np.pad(image[:h, :w], ((0, size - h), (0, size - w), (0, 0)), mode="edge")
        if rng.random() < 0.8:
            synth.add_grain(rng, image, rng.uniform(0.001, 0.01))
        targets = np.zeros((size, size, 2), np.float32)
        if rng.random() < 0.3:
            synth.draw_negatives(rng, image, int(rng.integers(1, 3)))
        if rng.random() < 0.85:
            plant_with_targets(rng, image, mask, int(rng.integers(1, 8)), targets)
        return image, targets

    def batch(self, count, size=None):
        size = size or PATCH
        images, targets = [], []
        for _ in range(count):
            if self.rng.random() < PROCEDURAL:
                image, target = self.procedural(size)
            elif self.rng.random() < CAMERA:
                image, target = self.camera(size)
            else:
                image, target = self.portrait(size)
            image = synth.jitter_colour(self.rng, image)
            if CAST > 0 and self.rng.random() < CAST:
                image = colour_cast(self.rng, image)
            k = int(self.rng.integers(0, 4))
            image, target = np.rot90(image, k), np.rot90(target, k)
            if self.rng.random() < 0.5:
                image, target = image[:, ::-1], target[:, ::-1]
            images.append(np.ascontiguousarray(image))
            targets.append(np.ascontiguousarray(target))
        x = torch.from_numpy(np.stack(images)).permute(0, 3, 1, 2).contiguous()
        y = torch.from_numpy(np.stack(targets)).permute(0, 3, 1, 2).contiguous()
        return x, y


def loss_of(logits, y):
    """Cross-entropy with blemish pixels weighted POSITIVE_WEIGHT times, plus a soft overlap per
    channel over the batch, which keeps the few blemish pixels from being outvoted by the
    many clean ones; ignored pixels count in neither. The operating point is set
    afterwards (tune.py)."""
    truth = (y > 0.5).float()
    counted = (y >= 0).float()
    loss = F.binary_cross_entropy_with_logits(logits, truth, weight=counted * (1.0 + (POSITIVE_WEIGHT - 1.0) * truth))
    p = torch.sigmoid(logits) * counted
    overlap = (p * truth).sum(dim=(0, 2, 3))
    dice = 1 - (2 * overlap + 1) / (p.sum(dim=(0, 2, 3)) + truth.sum(dim=(0, 2, 3)) + 1)
    return loss + 0.5 * dice.mean()


def fresh(c1=8, c2=16, c3=32):
    net = VelkNet(c1, c2, c3, norm=False)
    with torch.no_grad():  # start quiet: most pixels are clean
        net.head.bias.fill_(-2.0)
    return net


def train(steps, seed, log=print, net=None, lr=3e-3, checkpoint=None, batch=12, seconds=None):
    """Adam with a cosine schedule over the steps; with seconds, the schedule runs over
    whichever of the steps and the time ends first, and training stops there (a machine
    shared with other jobs makes the time a step takes unknown)."""
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    maker = SampleMaker(rng)
    if net is None:
        net = fresh()
    net.train()
    optimiser = torch.optim.Adam(net.parameters(), lr=lr)
    start = time.time()
    running = None
    for step in range(1, steps + 1):
        progress = step / steps
        if seconds:
            progress = max(progress, (time.time() - start) / seconds)
            if progress >= 1:
                log("velk: time is up at step %d" % step)
                break
        for group in optimiser.param_groups:
            group["lr"] = lr * (0.03 + 0.97 * 0.5 * (1 + math.cos(math.pi * progress)))
        x, y = maker.batch(batch)
        logits = net.logits(x)
        loss = loss_of(logits, y)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        running = loss.item() if running is None else 0.98 * running + 0.02 * loss.item()
        if step % 500 == 0 and checkpoint:
            checkpoint(net, step)
        if step % 100 == 0:
            with torch.no_grad():
                gap = logits[y > 0.5].mean() - logits[y == 0].mean() if (y > 0.5).any() else torch.tensor(0.0)
            log("velk step %d  %.0fs  loss %.4f  logit gap %.2f" % (step, time.time() - start, running, float(gap)))
    return net.eval()


def reference_input(seed):
    """A small tile with skin, a feature and three planted blemishes (64 x 64)."""
    rng = np.random.default_rng(seed)
    image = synth.procedural_skin(rng, 64, 64)
    synth.draw_negatives(rng, image, 1)
    targets = np.zeros((64, 64, 2), np.float32)
    synth.plant(rng, image, "pimple", 20, 20, 6, 0.3)
    synth.plant(rng, image, "mole", 44, 40, 5, 0.3)
    synth.plant(rng, image, "spot", 15, 48, 3, 0.2)
    return image.astype(np.float32)
