"""The blemish network "Velk": RGB tile in, two maps out (red blemishes, moles), each in
[0, 1], about 0 on clean skin and on the face's own features.

A small U-shaped convolutional network over three scales (full, 1/2, 1/4), fed with
the tile and its local mean (pooled twice and enlarged twice): 3x3
convolutions with ReLU, 2x2 average pooling, bilinear up-sampling by 2, concatenation
with the skip branch, and a 1x1 convolution with a sigmoid. Its receptive field is about
45 pixels, below the tiler's 64-pixel margin, and it costs about 6,000 multiply-adds a
pixel (about 7 GFLOP per 768 x 768 tile).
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


class VelkNet(nn.Module):
    """With norm set, every 3x3 convolution is followed by a batch normalisation while
    training; the export folds it into the convolution, and the loaded model has none."""
    NAMES = ("enc1a", "enc1b", "enc2a", "enc2b", "enc3a", "enc3b", "dec2", "dec1")

    def __init__(self, c1=8, c2=16, c3=32, norm=True):
        super().__init__()
        shapes = {"enc1a": (6, c1), "enc1b": (c1, c1), "enc2a": (c1, c2), "enc2b": (c2, c2),
                  "enc3a": (c2, c3), "enc3b": (c3, c3), "dec2": (c3 + c2, c2), "dec1": (c2 + c1, c1)}
        for name in self.NAMES:
            cin, cout = shapes[name]
            setattr(self, name, nn.Conv2d(cin, cout, 3, padding=1))
            setattr(self, name + "_norm", nn.BatchNorm2d(cout) if norm else None)
        self.head = nn.Conv2d(c1, 2, 1)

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

    def logits(self, x):
        b = self.block
        x = torch.cat([x, self.local_mean(x)], 1)
        e1 = b("enc1b", b("enc1a", x))
        e2 = b("enc2b", b("enc2a", F.avg_pool2d(e1, 2)))
        e3 = b("enc3b", b("enc3a", F.avg_pool2d(e2, 2)))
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

        x = w.input(3)
        mean = w.upsample_bilinear(w.upsample_bilinear(w.avgpool2(w.avgpool2(x))))
        e1 = conv(conv(w.concat(x, mean), "enc1a"), "enc1b")
        e2 = conv(conv(w.avgpool2(e1), "enc2a"), "enc2b")
        e3 = conv(conv(w.avgpool2(e2), "enc3a"), "enc3b")
        d2 = conv(w.concat(w.upsample_bilinear(e3), e2), "dec2")
        d1 = conv(w.concat(w.upsample_bilinear(d2), e1), "dec1")
        w.conv(d1, self.head.weight.detach().numpy(), self.head.bias.detach().numpy(), "sigm")
        return w.bytes()


def load(path):
    net = VelkNet(norm=False)
    with open(path, "rb") as f:
        modelstream.load_into([getattr(net, n) for n in VelkNet.NAMES] + [net.head], f.read())
    return net.eval()


def macs_per_pixel(net):
    scale = {"enc1a": 1, "enc1b": 1, "enc2a": 4, "enc2b": 4, "enc3a": 16, "enc3b": 16,
             "dec2": 4, "dec1": 1, "head": 1}  # pixels per full-resolution pixel
    return sum(getattr(net, n).weight.numel() / s for n, s in scale.items())


# ---------------------------------------------------------------------------------------
# Training samples

class SampleMaker:
    def __init__(self, rng):
        self.rng = rng
        self.portraits = synth.portraits()

    def procedural(self, size):
        rng = self.rng
        image = synth.procedural_skin(rng, size, size)
        targets = np.zeros((size, size, 2), np.float32)
        before = image.copy()
        synth.draw_negatives(rng, image, int(rng.integers(0, 4)))
        touched = np.abs(image - before).max(axis=2) > 0.01
        import cv2
        touched = cv2.dilate(touched.astype(np.uint8), np.ones((9, 9), np.uint8)) > 0
        allowed = ~touched
        allowed[:4] = allowed[-4:] = False
        allowed[:, :4] = allowed[:, -4:] = False
        synth.plant_random(rng, image, allowed, int(rng.integers(0, 9)), targets)
        return image, targets

    def portrait(self, size):
        rng = self.rng
        p = self.portraits[int(rng.integers(0, len(self.portraits)))]
        height, width, _ = p.image.shape
        factor = float(np.exp(rng.uniform(math.log(0.8), math.log(3.5))))
        span = int(math.ceil(size / factor)) + 2
        fx, fy, fw, fh = p.face_box
        if rng.random() < 0.75:
            cx = rng.uniform(fx, fx + fw)
            cy = rng.uniform(fy, fy + fh * 1.3)
        else:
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
        if factor > 1.2:
            synth.add_grain(rng, image, rng.uniform(0.002, 0.012))
        targets = np.zeros((size, size, 2), np.float32)
        if rng.random() < 0.3:
            synth.draw_negatives(rng, image, int(rng.integers(1, 3)))
        if rng.random() < 0.85:
            synth.plant_random(rng, image, mask, int(rng.integers(1, 7)), targets)
        return image, targets

    def batch(self, count, size=PATCH):
        images, targets = [], []
        for _ in range(count):
            if self.rng.random() < 0.4:
                image, target = self.procedural(size)
            else:
                image, target = self.portrait(size)
            image = synth.jitter_colour(self.rng, image)
            k = int(self.rng.integers(0, 4))
            image, target = np.rot90(image, k), np.rot90(target, k)
            if self.rng.random() < 0.5:
                image, target = image[:, ::-1], target[:, ::-1]
            images.append(np.ascontiguousarray(image))
            targets.append(np.ascontiguousarray(target))
        x = torch.from_numpy(np.stack(images)).permute(0, 3, 1, 2).contiguous()
        y = torch.from_numpy(np.stack(targets)).permute(0, 3, 1, 2).contiguous()
        return x, y


def train(steps, seed, log=print, net=None, lr=3e-3, checkpoint=None):
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    maker = SampleMaker(rng)
    net = net or VelkNet()
    optimiser = torch.optim.Adam(net.parameters(), lr=lr)
    start = time.time()
    running = None
    for step in range(1, steps + 1):
        progress = step / steps
        for group in optimiser.param_groups:
            group["lr"] = lr * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * progress)))
        x, y = maker.batch(12)
        logits = net.logits(x)
        loss = F.binary_cross_entropy_with_logits(logits, y, weight=1.0 + 2.0 * y)
        # soft overlap per channel over the batch: keeps the few blemish pixels from being
        # outvoted by the many skin pixels
        p = torch.sigmoid(logits)
        overlap = (p * y).sum(dim=(0, 2, 3))
        dice = 1 - (2 * overlap + 1) / (p.sum(dim=(0, 2, 3)) + y.sum(dim=(0, 2, 3)) + 1)
        loss = loss + 0.5 * dice.mean()
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        running = loss.item() if running is None else 0.98 * running + 0.02 * loss.item()
        if step % 500 == 0 and checkpoint:
            checkpoint(net, step)
        if step % 100 == 0:
            log("velk step %d  %.0fs  loss %.4f" % (step, time.time() - start, running))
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


def calibrate(net, seed, log=print, patches=96, beta=0.5):
    """Shifts the head's bias per channel to the value that scores best on fresh
    training-like patches at the pipeline's default cut (the map above 0.05), scored by
    the F-measure with beta 0.5, which weighs a false mark on clean skin more than a miss:
    the pipeline fills whatever rises 0.05 above its surroundings."""
    rng = np.random.default_rng(seed)
    maker = SampleMaker(rng)
    logits_all, labels_all = [[], []], [[], []]
    net.eval()
    with torch.no_grad():
        for _ in range(patches // 12):
            x, y = maker.batch(12)
            logits = net.logits(x)
            for c in range(2):
                logits_all[c].append(logits[:, c].reshape(-1).numpy())
                labels_all[c].append(y[:, c].reshape(-1).numpy() > 0)
        cut = math.log(0.05 / 0.95)
        for c in range(2):
            z, truth = np.concatenate(logits_all[c]), np.concatenate(labels_all[c])
            best = (-1.0, 0.0)
            for shift in np.arange(-6.0, 2.01, 0.25):
                marked = z + shift > cut
                hits = float((marked & truth).sum())
                precision = hits / max(1.0, float(marked.sum()))
                recall = hits / max(1.0, float(truth.sum()))
                score = (1 + beta ** 2) * precision * recall / max(1e-9, beta ** 2 * precision + recall)
                best = max(best, (score, float(shift)))
            net.head.bias[c] += best[1]
            log("velk calibration: channel %d bias shifted by %.2f (F%.1f %.3f)" % (c, best[1], beta, best[0]))
    return net
