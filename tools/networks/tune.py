"""Sets the operating point of the blemish network with the model tool's copy of the road
(pipeline.py). Two sets of tuning photos, both from a training seed (the quality reports'
seeds differ): the two portraits upscaled to 1024 and 2048 pixels with blemishes at
network scale, and the portraits and the face-api group photos at a camera's
size (4000 pixels on the long side) with blemishes of 3 to 30 photo pixels in radius, as
the camera-size report plants them. Each photo goes through the network once, box-reduced
by the downscale factor of its own portrait class as the plug-in reduces it. Then, for a
shift (and, for red blemishes, a flattening) of the head's logits, the map is enlarged
back, high-passed, thresholded, labelled and scored at the photo's own resolution.

The shift kept per channel is the largest one whose false-positive area at the default
sensitivity (kept pixels away from every planted blemish, synth.around_blemishes) stays
within the budget, a share of the clean skin area: recall and false positives both grow
with it. When none does, the best recall less FP_PRICE times the excess. For red
blemishes the logits are also scaled down, as little as will do, until sensitivity 50
keeps its false positives within a smaller budget: the Sensitivity slider then sweeps a
trade-off between recall and false positives instead of an all-or-nothing map. Recall
counts blemishes of 3 network pixels and more (camera photos: every one, 3 photo pixels
and more) with at least 10 % contrast."""

import numpy as np
import torch

import pipeline
import synth

GOAL_DIAMETER, GOAL_CONTRAST = 3.0, 0.10
SHIFTS = np.arange(-32.0, 16.01, 0.5)
# recall given up for each unit of false-positive share above the budget, when no shift
# stays within it
FP_PRICE = 5.0
# false-positive budget at sensitivity 100, the default: as much as the network can find
# while marking at most 0.25 % of the clean skin away from any blemish (the camera-size
# goal is 0.3 %); lower sensitivities then trade recall for fewer false positives
FP_BUDGET = 0.0025
# at sensitivity 50, at most 0.08 % (the goal there is 0.1 %)
FP_BUDGET_50 = 0.0008
# factors tried on the red blemishes' logits, the first that keeps sensitivity 50 within
# its budget is kept (1: the map as trained)
FLATTEN = (1.0, 0.7, 0.5, 0.35, 0.25)
# the portraits at the earlier report's smaller sizes; the camera-size photos stand for the large ones
SIZES = (1024, 2048)


def planted_entry(rng, photo, kind, cx, cy, diameter, contrast, goal):
    y0, x0, footprint, target = synth.plant(rng, photo, kind, cx, cy, diameter, contrast)
    return (cx, cy, diameter, kind, contrast, goal, y0, x0, footprint, target)


def tuning_photos(seed, sizes=SIZES):
    """(photo, skin, planted, k, near) per portrait and size: the portrait upscaled to the
    size with grain, its downscale factor k, blemishes planted on its skin at network scale
    sizes times k, and where a kept label still belongs to one of them."""
    rng = np.random.default_rng(seed)
    photos = []
    for portrait in synth.portraits():
        height, width, _ = portrait.image.shape
        for long_side in sizes:
            clean = synth.rescale(portrait.image, long_side / max(width, height))
            synth.add_grain(rng, clean, 0.008)
            k = pipeline.downscale_factor(portrait.face_size, clean.shape[1], clean.shape[0])
            skin = synth.rescale_mask(portrait.skin, clean.shape)
            photo = clean.copy()
            ys, xs = np.nonzero(skin)
            planted = []
            for _ in range(400):
                if len(planted) >= 50:
                    break
                i = int(rng.integers(0, len(ys)))
                kind, d_net, contrast = synth.random_blemish(rng)
                diameter = d_net * k
                cx, cy = xs[i] + rng.uniform(-0.5, 0.5), ys[i] + rng.uniform(-0.5, 0.5)
                if any((cx - b[0]) ** 2 + (cy - b[1]) ** 2 < (diameter + b[2] + 6 * k) ** 2 for b in planted):
                    continue
                goal = d_net >= GOAL_DIAMETER and contrast >= GOAL_CONTRAST
                planted.append(planted_entry(rng, photo, kind, cx, cy, diameter, contrast, goal))
            photos.append(finished(photo, skin, planted, k))
    return photos


def camera_tuning_photos(seed):
    """The same for the portraits and the face-api group photos at a camera's size, made as
    the camera-size report makes its photos (synth.camera_photo) but from the tuning seed,
    with k from each photo's true portrait class. Each photo draws from its own seed."""
    photos = []
    for index, source in enumerate(synth.portraits() + synth.faceapi_photos()):
        rng = np.random.default_rng([seed, index])
        _, photo, skin, planted, _ = synth.camera_photo(rng, source)
        k = pipeline.downscale_factor(source.face_size, photo.shape[1], photo.shape[0])
        entries = [(b["cx"], b["cy"], 2 * b["radius"], b["kind"], b["contrast"], b["contrast"] >= GOAL_CONTRAST,
                    b["y0"], b["x0"], b["footprint"], b["target"]) for b in planted]
        photos.append(finished(photo, skin, entries, k))
    return photos


def finished(photo, skin, planted, k):
    targets = synth.union_of_targets(skin.shape, ((y0, x0, target) for *_, y0, x0, _, target in planted))
    return photo, skin, planted, k, synth.around_blemishes(targets, k)


def score(skin, planted, kept, channel, near):
    """(found or not per goal-bin blemish of the channel, kept pixels away from every
    planted blemish, clean skin pixels away from them)."""
    found = []
    for cx, cy, diameter, kind, contrast, goal, y0, x0, footprint, target in planted:
        if (kind == "mole") != (channel == 1) or not goal:
            continue
        if footprint.any():
            h, w = footprint.shape
            found.append(kept[y0:y0 + h, x0:x0 + w][footprint].mean() >= 0.5)
    clean_skin = max(1, int((skin & ~near).sum()))
    return found, int((kept & ~near).sum()), clean_skin


def network_logits(net, photo, k):
    """The network's logits on the photo box-reduced by k, at network scale."""
    x, (h, w) = pipeline.network_input(photo, k)
    with torch.no_grad():
        z = net.logits(x)
    return z[0].permute(1, 2, 0).numpy()[:h, :w]


def evaluate(photos, logits, channel, shift, scale=1.0, sensitivities=(100,)):
    """Per sensitivity: (recall in the goal bin, false-positive share of the clean skin)
    over all photos, with the channel's logits z read as scale * z + shift."""
    found = {s: [] for s in sensitivities}
    false = {s: 0 for s in sensitivities}
    skin = 0
    for (photo, skin_mask, planted, k, near), z in zip(photos, logits):
        prob = (1 / (1 + np.exp(-np.clip(scale * z[..., channel] + shift, -60, 60)))).astype(np.float32)
        high = pipeline.high_pass(pipeline.enlarge(prob, k, photo.shape[:2]))
        for s in sensitivities:
            f, fp, area = score(skin_mask, planted, pipeline.kept_labels(photo, high, s), channel, near)
            found[s] += f
            false[s] += fp
        skin += area
    return {s: ((float(np.mean(found[s])) if found[s] else 0.0), false[s] / max(1, skin)) for s in sensitivities}


def evaluate_shift(photos, logits, channel, shift, scale=1.0):
    """(recall in the goal bin, false-positive share of the clean skin) at sensitivity 100."""
    return evaluate(photos, logits, channel, shift, scale)[100]


def best_shift(photos, logits, channel, scale, fp_budget, log):
    """The largest shift of the grid within the budget at sensitivity 100 (recall and false
    positives both grow with the shift until the map saturates, so bisection from 0 finds
    it), or the best trade seen when none is: (index into SHIFTS, recall, share)."""
    seen = {}

    def at(i):
        if i not in seen:
            seen[i] = evaluate_shift(photos, logits, channel, float(SHIFTS[i]), scale)
            log("velk tuning: channel %d scale %.2f shift %+.1f recall %.2f FP %.2f%% of clean skin"
                % (channel, scale, SHIFTS[i], seen[i][0], 100 * seen[i][1]))
        return seen[i]

    def within(i):
        # a shift so high that the map is 1 everywhere marks nothing after the high-pass:
        # no false positives, but no blemishes either
        return at(i)[1] <= fp_budget and (i <= zero or at(i)[0] >= at(zero)[0] - 0.05)

    zero = int(np.argmin(np.abs(SHIFTS)))
    lo, hi = 0, len(SHIFTS) - 1
    if at(zero)[1] > fp_budget:
        hi = zero
    else:  # up in steps of 4 until the budget is passed
        lo = zero
        while lo < len(SHIFTS) - 1:
            hi = min(lo + 8, len(SHIFTS) - 1)
            if not within(hi):
                break
            lo = hi
    if lo == hi or within(hi):
        best = hi
    elif at(lo)[1] > fp_budget:  # none within the budget
        best = max(seen, key=lambda i: at(i)[0] - FP_PRICE * (at(i)[1] - fp_budget))
    else:
        while hi - lo > 1:  # at(lo) within the budget, at(hi) not
            mid = (lo + hi) // 2
            lo, hi = (mid, hi) if within(mid) else (lo, mid)
        best = lo
    return (best,) + at(best)


def tune_bias(net, seed, log=print, fp_budget=FP_BUDGET, camera=True):
    """Shifts (and for red blemishes scales) the head of net in place; camera: tune on the
    camera-size photos as well as on the portraits at the earlier report's sizes."""
    photos = tuning_photos(seed) + (camera_tuning_photos(seed) if camera else [])
    net.eval()
    logits = [network_logits(net, photo, k) for photo, _, _, k, _ in photos]
    cut = float(np.log(0.05 / 0.95))  # the logit of sensitivity 100's threshold
    for channel in range(2):
        index, recall, share = best_shift(photos, logits, channel, 1.0, fp_budget, log)
        scale, shift = 1.0, float(SHIFTS[index])
        for flatter in (FLATTEN if channel == 0 else (1.0,)):
            # the same cut at sensitivity 100 on the flatter logits: flatter * z + b crosses
            # the threshold where z + shift did; a step down where the high-pass moves it
            b = cut - flatter * (cut - float(SHIFTS[index]))
            for _ in range(4):
                at = evaluate(photos, logits, channel, b, flatter, (100, 50))
                log("velk tuning: channel %d scale %.2f shift %+.2f: sensitivity 100 recall %.2f FP %.2f%%, "
                    "50 recall %.2f FP %.3f%%" % (channel, flatter, b, *at[100][:1], 100 * at[100][1], at[50][0],
                                                    100 * at[50][1]))
                if at[100][1] <= max(fp_budget, share):
                    break
                b -= 0.5
            scale, shift, (recall, share) = flatter, b, at[100]
            if at[50][1] <= FP_BUDGET_50:
                break
        with torch.no_grad():
            net.head.weight[channel] *= scale
            net.head.bias[channel] = net.head.bias[channel] * scale + shift
        log("velk tuning: channel %d logits scaled by %.2f and shifted by %+.2f (recall %.2f, FP %.2f%%)"
            % (channel, scale, shift, recall, 100 * share))
    return net
