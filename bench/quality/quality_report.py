#!/usr/bin/python3
"""Quality report of the two networks on photos they were never trained on in this form.

Blemishes: plants fresh blemishes (seeds not used in training) on the two portraits,
upscaled to several sizes with grain, runs them through the road of pipeline.py at
sensitivities 100, 70 and 40, and prints per photo size, blemish size and contrast:
  recall    a blemish counts as found when at least half of it lies in a kept label
  FP        kept area outside every planted blemish, per megapixel of clean skin and as a
            share of the skin area (counted over the whole photo, not only on skin)
  residual  mean |result - clean| inside the blemish over mean |blemished - clean| there
Blemish sizes are diameters at network scale (photo pixels / downscale factor): the
blemishes are planted at that size times the factor the face-size network chooses.
Red blemishes (pimples, red spots) are scored with the Moles slider at 0 (first map
channel), moles with it at 100 (second channel).
Writes before, after and mask pictures into --out.

Face size: compositions of the portraits (fresh seeds) and the two portraits themselves,
classed by the network and by OpenCV's Haar frontal-face cascade; images without a face
must give at most 0.001.

  quality_report.py [--part blemish|facesize] [--out DIR] [--quick]
Needs tools/networks/setup.sh (PyTorch, OpenCV, scikit-image data).
"""
import argparse
import math
import os
import sys

import cv2
import numpy as np
import torch

import pipeline
import synth  # from tools/networks, put on the path by pipeline
import facesize

SEED_TEST = 90417  # never used in training
SENSITIVITIES = (100, 70, 40)
SIZE_BINS = [(1.5, 3), (3, 6), (6, 12), (12, 20.01)]
CONTRAST_BINS = [(0.05, 0.10), (0.10, 0.20), (0.20, 0.401)]
GOAL_RECALL, GOAL_FP_SHARE, GOAL_RESIDUAL = 0.8, 0.005, 0.3


def save(path, image):
    cv2.imwrite(path, cv2.cvtColor(np.clip(image * 255 + 0.5, 0, 255).astype(np.uint8), cv2.COLOR_RGB2BGR))


def make_test_photo(rng, portrait, long_side, networks):
    """Upscaled portrait with grain, its skin mask and downscale factor, the clean copy,
    the blemished copy and the list of planted blemishes."""
    height, width, _ = portrait.image.shape
    factor = long_side / max(width, height)
    clean = synth.rescale(portrait.image, factor)
    synth.add_grain(rng, clean, 0.008)
    skin = synth.rescale_mask(portrait.skin, clean.shape)
    face = networks.face_size(clean)
    k = pipeline.downscale_factor(face, clean.shape[1], clean.shape[0])
    photo = clean.copy()
    ys, xs = np.nonzero(skin)
    planted = []
    tries = 0
    while len(planted) < 60 and tries < 2000:
        tries += 1
        i = int(rng.integers(0, len(ys)))
        kind, d_net, contrast = synth.random_blemish(rng)
        diameter = d_net * k
        cx, cy = xs[i] + rng.uniform(-0.5, 0.5), ys[i] + rng.uniform(-0.5, 0.5)
        if any((cx - b["cx"]) ** 2 + (cy - b["cy"]) ** 2 < ((diameter + b["diameter"]) * 1.0 + 6 * k) ** 2
               for b in planted):
            continue
        y0, x0, footprint, target = synth.plant(rng, photo, kind, cx, cy, diameter, contrast)
        planted.append(dict(kind=kind, d_net=d_net, diameter=diameter, contrast=contrast, cx=cx, cy=cy,
                            y0=y0, x0=x0, footprint=footprint, target=target))
    return dict(clean=clean, photo=photo, skin=skin, k=k, face=face, planted=planted)


def score(test, kept, result, kinds):
    photo, clean = test["photo"], test["clean"]
    planted_area = np.zeros(kept.shape, bool)
    rows = []
    for b in test["planted"]:
        h, w = b["target"].shape
        win = (slice(b["y0"], b["y0"] + h), slice(b["x0"], b["x0"] + w))
        grown = cv2.dilate(b["target"].astype(np.uint8), np.ones((3, 3), np.uint8)) > 0
        planted_area[win] |= grown
        if b["kind"] not in kinds:
            continue
        foot = b["footprint"]
        if not foot.any():
            continue
        found = kept[win][foot].mean() >= 0.5
        planted_diff = np.abs(photo[win][foot] - clean[win][foot]).mean()
        left = np.abs(result[win][foot] - clean[win][foot]).mean()
        rows.append(dict(b, found=found, residual=left / max(planted_diff, 1e-6)))
    false_area = kept & ~planted_area
    skin_area = max(1, int(test["skin"].sum()))
    return rows, dict(fp_pixels=int(false_area.sum()), fp_skin_pixels=int((false_area & test["skin"]).sum()),
                      skin=skin_area, false_area=false_area)


def bin_table(rows):
    lines = []
    for lo_c, hi_c in CONTRAST_BINS:
        cells = []
        for lo_d, hi_d in SIZE_BINS:
            sel = [r for r in rows if lo_d <= r["d_net"] < hi_d and lo_c <= r["contrast"] < hi_c]
            if sel:
                recall = np.mean([r["found"] for r in sel])
                resid = np.mean([r["residual"] for r in sel])
                cells.append("%4.2f/%4.2f n=%-3d" % (recall, resid, len(sel)))
            else:
                cells.append("    -          ")
        lines.append("    contrast %.2f-%.2f  " % (lo_c, min(hi_c, 0.4)) + "  ".join(cells))
    return lines


def goal_line(rows, fp_share):
    sel = [r for r in rows if r["d_net"] >= 3 and r["contrast"] >= 0.10]
    if not sel:
        return "    goal bin: no blemishes"
    recall = np.mean([r["found"] for r in sel])
    resid = np.mean([r["residual"] for r in sel])
    ok = recall >= GOAL_RECALL and fp_share <= GOAL_FP_SHARE and resid <= GOAL_RESIDUAL
    return ("    goal bin (>=3 px, >=10%%): recall %.2f (goal >= %.1f), FP %.2f%% of skin (goal <= %.1f%%), "
            "residual %.2f (goal <= %.1f)  %s" % (recall, GOAL_RECALL, 100 * fp_share, 100 * GOAL_FP_SHARE,
                                                  resid, GOAL_RESIDUAL, "MET" if ok else "NOT MET"))


def blemish_report(args, networks):
    rng = np.random.default_rng(SEED_TEST)
    sizes = (1024, 2048) if args.quick else (1024, 2048, 4096)
    totals = {}
    print("Blemish network: cells are recall/residual n=count; columns are diameters at network scale")
    print("    " + " " * 22 + "  ".join("%5.1f-%-4.1f px     " % (lo, min(hi, 20)) for lo, hi in SIZE_BINS))
    for portrait in synth.portraits():
        for long_side in sizes:
            test = make_test_photo(rng, portrait, long_side, networks)
            net_map = networks.blemish_map(test["photo"], test["k"])
            high = pipeline.high_pass(net_map)
            name = "%s_%d" % (portrait.name, long_side)
            h, w = test["photo"].shape[:2]
            print("\n%s: %dx%d, face size %.3f, downscale factor %d, %d blemishes planted"
                  % (name, w, h, test["face"], test["k"], len(test["planted"])))
            for moles, kinds, channel in ((0, ("pimple", "spot"), 0), (100, ("mole",), 1)):
                prob = high[..., channel]
                for sensitivity in SENSITIVITIES:
                    kept = pipeline.kept_labels(test["photo"], prob, sensitivity)
                    result = pipeline.fill(test["photo"], kept)
                    rows, fp = score(test, kept, result, kinds)
                    share = fp["fp_pixels"] / fp["skin"]
                    label = "red blemishes, Moles 0" if moles == 0 else "moles, Moles 100"
                    print("  %s, sensitivity %d: FP %.0f px per MP of skin (%.2f%% of skin; %.2f%% on skin itself)"
                          % (label, sensitivity, 1e6 * share, 100 * share, 100 * fp["fp_skin_pixels"] / fp["skin"]))
                    for line in bin_table(rows):
                        print(line)
                    print(goal_line(rows, share))
                    totals.setdefault((moles, sensitivity), []).append((rows, fp))
                    if sensitivity == 100 and args.out:
                        os.makedirs(args.out, exist_ok=True)
                        tag = "%s_moles%d" % (name, moles)
                        save(os.path.join(args.out, tag + "_before.png"), test["photo"])
                        save(os.path.join(args.out, tag + "_after.png"), result)
                        mask = np.stack([kept, fp["false_area"], np.zeros_like(kept)], -1).astype(np.float32)
                        for b in test["planted"]:
                            hh, ww = b["footprint"].shape
                            mask[b["y0"]:b["y0"] + hh, b["x0"]:b["x0"] + ww, 2][b["footprint"]] = 1
                        save(os.path.join(args.out, tag + "_mask.png"), mask)
    print("\nAll photos together:")
    for (moles, sensitivity), items in sorted(totals.items()):
        rows = [r for rs, _ in items for r in rs]
        fp_pixels = sum(f["fp_pixels"] for _, f in items)
        skin = sum(f["skin"] for _, f in items)
        print("  %s, sensitivity %d: FP %.2f%% of skin" % ("red blemishes" if moles == 0 else "moles",
                                                           sensitivity, 100 * fp_pixels / skin))
        for line in bin_table(rows):
            print(line)
        print(goal_line(rows, fp_pixels / skin))


def facesize_report(args, networks):
    rng = np.random.default_rng(SEED_TEST + 1)
    composer = facesize.Composer(rng)
    haar = facesize.HaarFaceSize()
    cases = []
    for p in composer.portraits:  # the portraits themselves
        h, w, _ = p.image.shape
        truth = math.sqrt(p.face_box[2] * p.face_box[3] / (w * h))
        small = pipeline.area_average(p.image, 256, 256)
        canvas = cv2.resize(p.image, (facesize.CANVAS, facesize.CANVAS), interpolation=cv2.INTER_AREA)
        cases.append(("portrait", small, truth, canvas, (float(w), float(h))))
    count = 100 if args.quick else 300
    for i in range(count):
        kind = ["none", "single", "single", "group"][i % 4]
        image, target, canvas, photo = composer.compose(kind)
        cases.append((kind, image, target, canvas, photo))
    stats = {}
    empty_outputs = []
    for kind, image, target, canvas, photo in cases:
        with torch.no_grad():
            value = float(networks.face(torch.from_numpy(image).permute(2, 0, 1)[None])[0, 0])
        haar_value = haar(canvas, *photo)
        truth = facesize.face_class(target)
        s = stats.setdefault(kind, [0, 0, 0])
        s[0] += 1
        s[1] += facesize.face_class(value) == truth
        s[2] += facesize.face_class(haar_value) == truth
        if kind == "portrait":
            print("  portrait: truth %.3f (class %d), network %.3f (class %d), Haar %.3f (class %d)"
                  % (target, truth, value, facesize.face_class(value), haar_value, facesize.face_class(haar_value)))
        if target == 0:
            empty_outputs.append(value)
    print("Face-size network against the Haar cascade (right class / cases):")
    total = [0, 0, 0]
    for kind, (n, net_ok, haar_ok) in stats.items():
        print("  %-8s network %3d/%-3d (%.2f)   Haar %3d/%-3d (%.2f)" % (kind, net_ok, n, net_ok / n, haar_ok, n, haar_ok / n))
        total = [a + b for a, b in zip(total, (n, net_ok, haar_ok))]
    print("  %-8s network %3d/%-3d (%.2f)   Haar %3d/%-3d (%.2f)" % ("all", total[1], total[0], total[1] / total[0],
                                                                     total[2], total[0], total[2] / total[0]))
    if empty_outputs:
        print("  images without a face: largest output %.4f (goal <= 0.001), %d of %d above 0.001"
              % (max(empty_outputs), sum(v > 0.001 for v in empty_outputs), len(empty_outputs)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--part", choices=["blemish", "facesize"])
    parser.add_argument("--out", default="/tmp/velk-quality")
    parser.add_argument("--quick", action="store_true", help="fewer sizes and compositions")
    args = parser.parse_args()
    torch.set_num_threads(4)
    networks = pipeline.Networks()
    if args.part in (None, "facesize"):
        facesize_report(args, networks)
    if args.part in (None, "blemish"):
        blemish_report(args, networks)


if __name__ == "__main__":
    main()
