"""Sets the operating point of the blemish network with the model tool's copy of the road
(pipeline.py): the two portraits, upscaled with grain and planted with blemishes from a
training seed, go through the network once; then for each shift of the head's bias the
map is high-passed, thresholded at the default sensitivity, labelled and scored. The shift
kept per channel is the one with the best recall of blemishes of 3 pixels and more with at
least 10 % contrast whose false-positive area stays within the budget (a share of the
clean skin area); when none does, the best recall less FP_PRICE times the excess. Only training material is used: the seed differs from the quality
report's."""
import math

import cv2
import numpy as np
import torch

import pipeline
import synth

GOAL_DIAMETER, GOAL_CONTRAST = 3.0, 0.10
SHIFTS = np.arange(-16.0, 2.01, 0.5)
# recall given up for each unit of false-positive share above the budget, when no shift
# stays within it
FP_PRICE = 5.0


def tuning_photos(seed, sizes=(1024,)):
    """(photo, skin, planted) per portrait and size: blemishes planted at network scale
    sizes on the skin of a portrait upscaled so that the downscale factor is 1."""
    rng = np.random.default_rng(seed)
    photos = []
    for portrait in synth.portraits():
        height, width, _ = portrait.image.shape
        for long_side in sizes:
            clean = synth.rescale(portrait.image, long_side / max(width, height))
            synth.add_grain(rng, clean, 0.008)
            skin = synth.rescale_mask(portrait.skin, clean.shape)
            photo = clean.copy()
            ys, xs = np.nonzero(skin)
            planted = []
            for _ in range(400):
                if len(planted) >= 50:
                    break
                i = int(rng.integers(0, len(ys)))
                kind, diameter, contrast = synth.random_blemish(rng)
                cx, cy = xs[i] + rng.uniform(-0.5, 0.5), ys[i] + rng.uniform(-0.5, 0.5)
                if any((cx - b[0]) ** 2 + (cy - b[1]) ** 2 < (diameter + b[2] + 6) ** 2 for b in planted):
                    continue
                y0, x0, footprint, target = synth.plant(rng, photo, kind, cx, cy, diameter, contrast)
                planted.append((cx, cy, diameter, kind, contrast, y0, x0, footprint, target))
            photos.append((photo, skin, planted))
    return photos


def score(photo, skin, planted, kept, channel):
    near = np.zeros(kept.shape, bool)
    found = []
    for cx, cy, diameter, kind, contrast, y0, x0, footprint, target in planted:
        h, w = target.shape
        win = (slice(y0, y0 + h), slice(x0, x0 + w))
        near[win] |= cv2.dilate(target.astype(np.uint8), np.ones((3, 3), np.uint8)) > 0
        if (kind == "mole") != (channel == 1) or diameter < GOAL_DIAMETER or contrast < GOAL_CONTRAST:
            continue
        if footprint.any():
            found.append(kept[win][footprint].mean() >= 0.5)
    clean_skin = max(1, int((skin & ~near).sum()))
    return found, int((kept & ~near).sum()), clean_skin


def tune_bias(net, seed, log=print, fp_budget=0.004):
    photos = tuning_photos(seed, sizes=(1024, 2048))
    logits = []
    net.eval()
    with torch.no_grad():
        for photo, _, _ in photos:
            h, w, _ = photo.shape
            padded = np.pad(photo, ((0, (-h) % 4), (0, (-w) % 4), (0, 0)), mode="edge")
            z = net.logits(torch.from_numpy(np.ascontiguousarray(padded)).permute(2, 0, 1)[None])
            logits.append(z[0].permute(1, 2, 0).numpy()[:h, :w])
    for channel in range(2):
        best = None
        for shift in SHIFTS:
            found, false, skin = [], 0, 0
            for (photo, skin_mask, planted), z in zip(photos, logits):
                prob = 1 / (1 + np.exp(-(z[..., channel] + shift)))
                high = pipeline.high_pass(prob.astype(np.float32))
                kept = pipeline.kept_labels(photo, high, 100)
                f, fp, s = score(photo, skin_mask, planted, kept, channel)
                found += f
                false += fp
                skin += s
            recall = float(np.mean(found)) if found else 0.0
            share = false / max(1, skin)
            log("velk tuning: channel %d shift %+.1f recall %.2f FP %.2f%% of clean skin" % (channel, shift, recall,
                                                                                          100 * share))
            # a shift within the budget beats every shift above it
            within = share <= fp_budget
            value = (within, recall if within else recall - FP_PRICE * (share - fp_budget))
            if best is None or value > best[0]:
                best = (value, float(shift), share, recall)
        with torch.no_grad():
            net.head.bias[channel] += best[1]
        log("velk tuning: channel %d bias shifted by %+.1f (recall %.2f, FP %.2f%%)"
            % (channel, best[1], best[3], 100 * best[2]))
    return net
