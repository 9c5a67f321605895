"""A Python model of the plug-in's road from photo to retouched photo, the model tool's
fast tuning aid (the quality report's numbers come from the built bundle): face size -> downscale factor, the network on the
box-reduced photo with the result enlarged back, high-pass against the recursive blur of
radius 45, threshold 1 - sensitivity + 0.05, one-pixel dilation, eight-connected labels,
the ring colour test that discards labels on edges, and a stand-in fill.

The network stage runs the committed model files (their weights loaded into PyTorch), so
the map is the one the engine computes up to float rounding. Tiling is left out: the
network's receptive field is smaller than the tile margin, so tiles change nothing but
the photo border. The fill is OpenCV's inpainting, a stand-in for the plug-in's own.
"""
import math
import os
import sys

import cv2
import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)

import facesize  # noqa: E402
import velk  # noqa: E402

NET_SIZE = 80
SCALE_FACTOR = 100


class Networks:
    def __init__(self, resources=os.path.join(ROOT, "resources")):
        self.velk = velk.load(os.path.join(resources, "Velk.cnn"))
        face_path = os.path.join(resources, "regression_facesize.cnn")
        self.face = facesize.load(face_path) if os.path.exists(face_path) else None

    def face_size(self, photo):
        if self.face is None:  # the engine's answer when the face-size network fails
            return -1.0
        small = area_average(photo, 256, 256)
        with torch.no_grad():
            return float(self.face(torch.from_numpy(small).permute(2, 0, 1)[None])[0, 0])

    def blemish_map(self, photo, k):
        x, (h, w) = network_input(photo, k)
        with torch.no_grad():
            out = self.velk(x)
        return enlarge(out[0].permute(1, 2, 0).numpy()[:h, :w], k, photo.shape[:2])


def network_input(photo, k):
    """The photo box-reduced by k and padded at its edges to a multiple of 8 (three
    poolings by 2 in the network with its 1/8 level; the engine's tiles are 768), as a
    1 x 3 x H x W tensor, and the reduced size (h, w) to crop the network's answer to."""
    reduced = box_reduce(photo, k) if k > 1 else photo
    h, w, _ = reduced.shape
    padded = np.pad(reduced, ((0, (-h) % 8), (0, (-w) % 8), (0, 0)), mode="edge")
    return torch.from_numpy(np.ascontiguousarray(padded)).permute(2, 0, 1)[None], (h, w)


def enlarge(net_map, k, size):
    """A map at network scale (h x w or h x w x channels) enlarged by k to the photo's
    size (height, width); the border beyond whole network pixels stays 0."""
    if k > 1:
        h, w = net_map.shape[:2]
        net_map = cv2.resize(net_map, (w * k, h * k), interpolation=cv2.INTER_LINEAR)
    full = np.zeros(tuple(size) + net_map.shape[2:], np.float32)
    hh, ww = min(full.shape[0], net_map.shape[0]), min(full.shape[1], net_map.shape[1])
    full[:hh, :ww] = net_map[:hh, :ww]
    return full


def area_average(image, width, height):
    return cv2.resize(image, (width, height), interpolation=cv2.INTER_AREA).astype(np.float32)


def box_reduce(image, k):
    h, w, c = image.shape
    h2, w2 = h // k, w // k
    return image[:h2 * k, :w2 * k].reshape(h2, k, w2, k, c).mean(axis=(1, 3)).astype(np.float32)


def downscale_factor(face, width, height):
    if face > 0.25:
        cls = 1
    elif face > 0.14:
        cls = 2
    elif face > 0.001:
        cls = 3
    else:
        cls = 1
    d = cls * 1000 * NET_SIZE // SCALE_FACTOR
    k = ((width + height) // 2) // d
    return 25 if k >= 25 else (1 if k < 2 else k)


def recursive_blur(src, radius):
    """First-order recursive filter forwards and backwards, rows then columns."""
    k = np.float32(min(1.0, max(0.0, math.tan(math.pi / radius * 0.5))))
    m = np.float32(1 - k)
    out = src.astype(np.float32).copy()
    for axis in (1, 0):
        view = np.moveaxis(out, axis, 0)
        y = view[0].copy()
        for i in range(view.shape[0]):
            y = y * m + view[i] * k
            view[i] = y
        for i in range(view.shape[0] - 1, -1, -1):
            y = y * m + view[i] * k
            view[i] = y
    return out


def high_pass(net_map):
    return net_map - recursive_blur(net_map, 45)


def kept_labels(photo, probability, sensitivity):
    """Threshold, dilation, labels and the ring colour test: bool mask of kept labels."""
    a = sensitivity / 100.0
    marked = probability > np.float32(1 - a + 0.05)
    cross = np.array([[0, 1, 0], [1, 1, 1], [0, 1, 0]], np.uint8)
    grown = cv2.dilate(marked.astype(np.uint8), cross) > 0
    count, labels, stats, _ = cv2.connectedComponentsWithStats(grown.astype(np.uint8), connectivity=8)
    keep = np.zeros(count, bool)
    diagonal = np.array([[1, 0, 1], [0, 0, 0], [1, 0, 1]], np.uint8)
    limits = np.array([2 * a + 2.5, 2 * a + 3.5, 2 * a + 4.5], np.float32)
    h, w = labels.shape
    for label in range(1, count):
        x, y, bw, bh, _ = stats[label]
        x0, y0, x1, y1 = max(0, x - 2), max(0, y - 2), min(w, x + bw + 2), min(h, y + bh + 2)
        sub = labels[y0:y1, x0:x1]
        mine = (sub == label).astype(np.uint8)
        ring = (cv2.dilate(mine, diagonal) > 0) & (sub == 0)
        if not ring.any():
            keep[label] = True
            continue
        ys, xs = np.nonzero(ring)
        ys, xs = ys + y0, xs + x0
        xr, yd = np.minimum(xs + 1, w - 1), np.minimum(ys + 1, h - 1)
        means = (photo[ys, xs] + photo[ys, xr] + photo[yd, xs]) / 3
        lo = np.minimum(means.min(axis=0), 1.0)
        hi = np.maximum(means.max(axis=0), 0.0)
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio = hi / lo
        keep[label] = not np.any(ratio > limits)
    return keep[labels] & (labels > 0)


def fill(photo, mask):
    """Stand-in for the plug-in's fill: OpenCV's Telea inpainting of the kept labels."""
    if not mask.any():
        return photo.copy()
    eight = np.clip(photo * 255 + 0.5, 0, 255).astype(np.uint8)
    filled = cv2.inpaint(eight, mask.astype(np.uint8), 3, cv2.INPAINT_TELEA).astype(np.float32) / 255
    out = photo.copy()
    out[mask] = filled[mask]
    return out
