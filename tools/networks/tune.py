"""Sets the operating point of the blemish network with the model tool's copy of the road
(pipeline.py). The two portraits, upscaled to the sizes of the quality report with grain
and planted with blemishes from a training seed, go through the network once each, box-
reduced by the downscale factor of their own portrait class as the plug-in reduces them.
Then, for a shift of the head's bias, the map is enlarged back, high-passed, thresholded
at the default sensitivity, labelled and scored at the photo's own resolution. The shift
kept per channel is the one with the best recall of blemishes of 3 pixels and more with at
least 10 % contrast whose false-positive area (kept pixels away from every planted
blemish, synth.around_blemishes) stays within the budget (a share of the clean skin
area); when none does, the best recall less FP_PRICE times the excess. Only training
material is used: the seed differs from the quality report's."""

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
# while marking at most half a hundredth of the clean skin away from any blemish; lower
# sensitivities then trade recall for fewer false positives
FP_BUDGET = 0.005
SIZES = (1024, 2048, 4096)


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
                y0, x0, footprint, target = synth.plant(rng, photo, kind, cx, cy, diameter, contrast)
                planted.append((cx, cy, diameter, kind, contrast, d_net, y0, x0, footprint, target))
            targets = synth.union_of_targets(skin.shape, ((y0, x0, target) for *_, y0, x0, _, target in planted))
            photos.append((photo, skin, planted, k, synth.around_blemishes(targets, k)))
    return photos


def score(skin, planted, kept, channel, near):
    """(found or not per goal-bin blemish of the channel, kept pixels away from every
    planted blemish, clean skin pixels away from them)."""
    found = []
    for cx, cy, diameter, kind, contrast, d_net, y0, x0, footprint, target in planted:
        if (kind == "mole") != (channel == 1) or d_net < GOAL_DIAMETER or contrast < GOAL_CONTRAST:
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


def evaluate_shift(photos, logits, channel, shift):
    """(recall in the goal bin, false-positive share of the clean skin) over all photos."""
    found, false, skin = [], 0, 0
    for (photo, skin_mask, planted, k, near), z in zip(photos, logits):
        prob = (1 / (1 + np.exp(-np.clip(z[..., channel] + shift, -60, 60)))).astype(np.float32)
        prob = pipeline.enlarge(prob, k, photo.shape[:2])
        kept = pipeline.kept_labels(photo, pipeline.high_pass(prob), 100)
        f, fp, s = score(skin_mask, planted, kept, channel, near)
        found += f
        false += fp
        skin += s
    return (float(np.mean(found)) if found else 0.0), false / max(1, skin)


def tune_bias(net, seed, log=print, fp_budget=FP_BUDGET):
    photos = tuning_photos(seed)
    net.eval()
    logits = [network_logits(net, photo, k) for photo, _, _, k, _ in photos]
    for channel in range(2):
        # Recall and false positives both grow with the shift, so the best shift within the
        # budget is the largest one that keeps to it: found by bisection over the grid, each
        # step a full run of the road's back end over every photo.
        seen = {}

        def at(i):
            if i not in seen:
                recall, share = evaluate_shift(photos, logits, channel, float(SHIFTS[i]))
                seen[i] = (recall, share)
                log("velk tuning: channel %d shift %+.1f recall %.2f FP %.2f%% of clean skin"
                    % (channel, SHIFTS[i], recall, 100 * share))
            return seen[i]

        lo, hi = 0, len(SHIFTS) - 1
        if at(hi)[1] <= fp_budget:
            best = hi
        elif at(lo)[1] > fp_budget:  # none within the budget: the grid's best trade
            best = max(range(len(SHIFTS)), key=lambda i: at(i)[0] - FP_PRICE * (at(i)[1] - fp_budget))
        else:
            while hi - lo > 1:  # at(lo) within the budget, at(hi) above it
                mid = (lo + hi) // 2
                lo, hi = (mid, hi) if at(mid)[1] <= fp_budget else (lo, mid)
            best = lo
        recall, share = at(best)
        with torch.no_grad():
            net.head.bias[channel] += float(SHIFTS[best])
        log("velk tuning: channel %d bias shifted by %+.1f (recall %.2f, FP %.2f%%)"
            % (channel, SHIFTS[best], recall, 100 * share))
    return net
