#!/usr/bin/python3
"""Quality report of the two networks on photos they were never trained on in this form.

Blemishes: plants fresh blemishes (seeds not used in training) on the two portraits,
upscaled to several sizes with grain, retouches them with the built plug-in bundle
(engine_retouch: dlopen, setSettingsFromJson, processImageFromMemory; the fourth value of
the answer marks the kept blemish labels) at sensitivities 100, 70 and 40, and prints per
photo, blemish size and contrast:
  recall    a blemish counts as found when at least half of it lies in a kept label
  FP        kept area away from every planted blemish (beyond its target, the disc with its
            halo, grown by the band where a mark still belongs to it: synth.BAND network
            pixels and the pixel the road grows its labels by): on the clean skin, per
            megapixel of clean skin, and in the whole photo, as a share of the clean skin
            area; the kept area inside those bands is given beside it
  residual  mean |result - clean| inside the blemish over mean |blemished - clean| there
            (over all blemishes of a bin, a missed one counting about 1; the goal line also
            gives it over the found ones only, and without grain: the three pictures
            blurred over a network pixel first, so that only the blemish's own change counts)
  fill alone  the residual when the fill repairs the planted blemishes themselves (their
            targets, grown by a pixel as the road grows its labels): what the fill leaves
            behind however well the network finds them
Blemish sizes are diameters at network scale (photo pixels / downscale factor): the
blemishes are planted at that size times the factor the engine uses for the photo. The
portrait scale is set to the portrait's true class (from its face box) so that the
face-size network's answer does not move the blemish bins; --scale auto lets the engine
choose (the factor is then estimated with the model tool's copy of the face-size network).
Red blemishes (pimples, red spots) are scored with the Moles slider at 0 (first map
channel), moles with it at 100 (second channel).
Writes before, after and mask pictures into --out.
--road model-tool runs the model tool's Python copy of the road (tools/networks/pipeline.py) instead (fast, for tuning;
its fill is a stand-in), which needs no build.

Face size: compositions of the portraits (fresh seeds) and the two portraits themselves,
classed by the network and by OpenCV's Haar frontal-face cascade; images without a face
must give at most 0.001.

  quality_report.py [--part blemish|facesize] [--out DIR] [--quick] [--build DIR]
                    [--scale true|auto] [--road engine|model-tool]
Needs tools/networks/setup.sh (PyTorch, OpenCV, scikit-image data) and a build of the
bundle, engine_retouch and fill_planted (cmake --build build --target engine_retouch fill_planted).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import cv2
import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "networks"))
import pipeline  # noqa: E402  the model tool's copy of the road
import synth  # noqa: E402
import facesize  # noqa: E402

SEED_TEST = 90417  # never used in training
ROOT = pipeline.ROOT
SENSITIVITIES = (100, 70, 40)
SIZE_BINS = [(1.5, 3), (3, 6), (6, 12), (12, 20.01)]
CONTRAST_BINS = [(0.05, 0.10), (0.10, 0.20), (0.20, 0.401)]
GOAL_RECALL, GOAL_FP_SHARE, GOAL_RESIDUAL = 0.8, 0.005, 0.3


def save(path, image):
    cv2.imwrite(path, cv2.cvtColor(np.clip(image * 255 + 0.5, 0, 255).astype(np.uint8), cv2.COLOR_RGB2BGR))


def true_class(portrait):
    """Portrait class of the engine's thresholds from the face box's share of the photo."""
    f = portrait.face_size
    return 1 if f > 0.25 else 2 if f > 0.14 else 3 if f > 0.001 else 1


def downscale_for_class(cls, width, height):
    """The engine's network downscale factor for a portrait class (scale factor 100)."""
    d = cls * 1000 * pipeline.NET_SIZE // pipeline.SCALE_FACTOR
    k = ((width + height) // 2) // d
    return 25 if k >= 25 else (1 if k < 2 else k)


def make_test_photo(rng, portrait, long_side, scale, networks):
    """Upscaled portrait with grain, its skin mask and downscale factor, the clean copy,
    the blemished copy and the list of planted blemishes. scale: the portrait class given
    to the engine (0: the engine's own estimate)."""
    height, width, _ = portrait.image.shape
    factor = long_side / max(width, height)
    clean = synth.rescale(portrait.image, factor)
    synth.add_grain(rng, clean, 0.008)
    skin = synth.rescale_mask(portrait.skin, clean.shape)
    if scale == 0:
        face = networks.face_size(clean)
        k = pipeline.downscale_factor(face, clean.shape[1], clean.shape[0])
    else:
        face = float("nan")
        k = downscale_for_class(scale, clean.shape[1], clean.shape[0])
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
    targets = synth.union_of_targets(photo.shape[:2], ((b["y0"], b["x0"], b["target"]) for b in planted))
    # where a kept label still belongs to a planted blemish, and the targets grown by a
    # pixel: beyond the one lie the false positives, between the two the spill
    near = synth.around_blemishes(targets, k)
    tight = cv2.dilate(targets.astype(np.uint8), np.ones((3, 3), np.uint8)) > 0
    return dict(clean=clean, photo=photo, skin=skin, k=k, face=face, scale=scale, planted=planted,
                targets=targets, near=near, tight=tight)


def score(test, kept, result, kinds):
    """Per-blemish rows of the given kinds, and the false-positive areas: kept pixels away
    from every planted blemish (its target with the band around it where a mark still
    belongs to it), on the clean skin and anywhere; and the kept pixels in those bands
    beyond a pixel of the targets, the repair's spill onto the skin around the blemishes."""
    photo, clean = test["photo"], test["clean"]
    rows = []
    for b in test["planted"]:
        h, w = b["target"].shape
        win = (slice(b["y0"], b["y0"] + h), slice(b["x0"], b["x0"] + w))
        if b["kind"] not in kinds:
            continue
        foot = b["footprint"]
        if not foot.any():
            continue
        found = kept[win][foot].mean() >= 0.5
        planted_diff = np.abs(photo[win][foot] - clean[win][foot]).mean()
        left = np.abs(result[win][foot] - clean[win][foot]).mean()
        # the same with grain and pore-sized texture blurred away (over a network pixel),
        # so that only what is left of the blemish's own change counts
        sigma = float(test["k"])
        soft = [cv2.GaussianBlur(np.ascontiguousarray(im[win]), (0, 0), sigma) for im in (photo, result, clean)]
        soft_planted = np.abs(soft[0][foot] - soft[2][foot]).mean()
        soft_left = np.abs(soft[1][foot] - soft[2][foot]).mean()
        rows.append(dict(b, found=found, residual=left / max(planted_diff, 1e-6),
                         soft_residual=soft_left / max(soft_planted, 1e-6)))
    false_area = kept & ~test["near"]
    clean_skin = test["skin"] & ~test["near"]
    return rows, dict(fp_pixels=int(false_area.sum()), fp_skin_pixels=int((false_area & clean_skin).sum()),
                      skin=max(1, int(clean_skin.sum())), false_area=false_area,
                      spill_pixels=int((kept & test["near"] & ~test["tight"]).sum()))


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


def goal_bin(rows):
    return [r for r in rows if r["d_net"] >= 3 and r["contrast"] >= 0.10]


def fp_line(fp):
    return ("FP on clean skin %.0f px per MP of it; everywhere %.2f%% of the clean skin area; kept around the "
            "blemishes, more than a pixel beyond their targets, %.2f%% of it"
            % (1e6 * fp["fp_skin_pixels"] / fp["skin"], 100 * fp["fp_pixels"] / fp["skin"],
               100 * fp["spill_pixels"] / fp["skin"]))


def goal_line(rows, fp):
    """The goal bin (3 px and more, 10 % contrast and more) against the goals. The
    false-positive goal is checked with every kept pixel away from the blemishes, on skin or
    not, against the clean skin area."""
    sel = goal_bin(rows)
    share, on_skin = fp["fp_pixels"] / fp["skin"], fp["fp_skin_pixels"] / fp["skin"]
    if not sel:
        return "    goal bin: no blemishes"
    recall = np.mean([r["found"] for r in sel])
    resid = np.mean([r["residual"] for r in sel])
    found = [r["residual"] for r in sel if r["found"]]
    soft = np.mean([r["soft_residual"] for r in sel])
    ok = recall >= GOAL_RECALL and share <= GOAL_FP_SHARE and resid <= GOAL_RESIDUAL
    return ("    goal bin (>=3 px, >=10%%): recall %.2f (goal >= %.1f), FP %.2f%% of skin area (%.2f%% on the skin "
            "itself; goal <= %.1f%%), residual %.2f (goal <= %.1f; %s over the found ones; %.2f without grain)  %s"
            % (recall, GOAL_RECALL, 100 * share, 100 * on_skin, 100 * GOAL_FP_SHARE, resid, GOAL_RESIDUAL,
               "%.2f" % np.mean(found) if found else "-", soft, "MET" if ok else "NOT MET"))


def planted_mask(test):
    """The planted blemishes' targets, grown by one pixel (a cross) as the road grows its
    labels before the fill."""
    cross = np.array([[0, 1, 0], [1, 1, 1], [0, 1, 0]], np.uint8)
    return cv2.dilate(test["targets"].astype(np.uint8), cross) > 0


def fill_line(rows):
    sel = goal_bin(rows)
    if not sel:
        return "    fill alone: no blemishes in the goal bin"
    return "    fill alone on the planted blemishes: residual %.2f in the goal bin (%.2f without grain)" % (
        np.mean([r["residual"] for r in sel]), np.mean([r["soft_residual"] for r in sel]))


RUNS = [(s, m) for m in (0, 100) for s in SENSITIVITIES]


def kind_name(moles):
    """What a Moles value scores: red blemishes at 0, moles at 100."""
    return "red blemishes" if moles == 0 else "moles"


def run_tool(args, name, env=None):
    done = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (name, done.returncode, done.stderr[-2000:]))


class EngineRoad:
    """The built bundle through engine_retouch: one process per photo, one run per
    sensitivity and Moles value (RUNS unless given); returns {(sensitivity, moles):
    (result RGB, kept mask)}."""

    def __init__(self, build):
        self.bundle = os.path.join(build, "MorvalindeVelk.plugin", "Contents", "Linux", "MorvalindeVelk.so")
        self.program = os.path.join(build, "bench", "quality", "engine_retouch")
        self.filler = os.path.join(build, "bench", "quality", "fill_planted")
        for path in (self.bundle, self.program, self.filler):
            if not os.path.exists(path):
                raise SystemExit("missing %s: build the project first (cmake --build %s)" % (path, build))
        self.home = tempfile.mkdtemp(prefix="velk-quality-home-")

    def run(self, photo, scale, runs=None):
        runs = runs or RUNS
        h, w, _ = photo.shape
        work = tempfile.mkdtemp(prefix="velk-quality-", dir=self.home)
        try:
            source = os.path.join(work, "photo.f32")
            np.ascontiguousarray(photo, dtype="<f4").tofile(source)
            # the engine's settings, caches and logs stay in a folder of this report
            env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                       XDG_CACHE_HOME=os.path.join(self.home, "cache"), XDG_RUNTIME_DIR=self.home,
                       POCL_CACHE_DIR=os.path.join(self.home, "pocl"))
            os.makedirs(env["POCL_CACHE_DIR"], exist_ok=True)
            args = [self.program, self.bundle, source, str(w), str(h), str(scale), work]
            args += ["%d:%d" % run for run in runs]
            run_tool(args, "engine_retouch", env)
            answers = {}
            for sensitivity, moles in runs:
                rgba = np.fromfile(os.path.join(work, "retouched_%d_%d.f32" % (sensitivity, moles)), "<f4")
                rgba = rgba.reshape(h, w, 4)
                answers[(sensitivity, moles)] = (rgba[..., :3].copy(), rgba[..., 3] > 0.5)
            return answers
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def fill(self, photo, mask):
        """The plug-in's fill alone (fill_planted) with the given mask, at sensitivity 100."""
        h, w, _ = photo.shape
        work = tempfile.mkdtemp(prefix="velk-quality-fill-", dir=self.home)
        try:
            source, marks, out = (os.path.join(work, n) for n in ("photo.f32", "mask.u8", "filled.f32"))
            np.ascontiguousarray(photo, dtype="<f4").tofile(source)
            np.ascontiguousarray(mask, dtype=np.uint8).tofile(marks)
            run_tool([self.filler, source, str(w), str(h), marks, "100", out], "fill_planted")
            return np.fromfile(out, "<f4").reshape(h, w, 3)
        finally:
            shutil.rmtree(work, ignore_errors=True)


class ModelToolRoad:
    """The model tool's Python copy of the road (network in PyTorch, stand-in fill)."""

    def __init__(self, networks):
        self.networks = networks

    def run(self, photo, k):
        high = pipeline.high_pass(self.networks.blemish_map(photo, k))
        answers = {}
        for sensitivity, moles in RUNS:
            prob = high[..., 0] * (1 - moles / 100) + high[..., 1] * (moles / 100)
            kept = pipeline.kept_labels(photo, prob, sensitivity)
            answers[(sensitivity, moles)] = (pipeline.fill(photo, kept), kept)
        return answers

    @staticmethod
    def fill(photo, mask):
        return pipeline.fill(photo, mask)


def save_small(path, image, long_side=2048):
    h, w = image.shape[:2]
    if max(h, w) > long_side:
        f = long_side / max(h, w)
        image = cv2.resize(image, (int(w * f), int(h * f)), interpolation=cv2.INTER_AREA)
    save(path, image)


def blemish_report(args, networks):
    rng = np.random.default_rng(SEED_TEST)
    sizes = (1024, 2048) if args.quick else (1024, 2048, 4096)
    road = EngineRoad(args.build) if args.road == "engine" else ModelToolRoad(networks)
    totals = {}
    fill_totals = {}
    print("Blemish network through the %s: cells are recall/residual n=count; columns are diameters at "
          "network scale" % ("plug-in bundle" if args.road == "engine" else "model tool's copy of the road"))
    print("    " + " " * 22 + "  ".join("%5.1f-%-4.1f px     " % (lo, min(hi, 20)) for lo, hi in SIZE_BINS))
    for portrait in synth.portraits():
        scale = 0 if args.scale == "auto" else true_class(portrait)
        for long_side in sizes:
            test = make_test_photo(rng, portrait, long_side, scale, networks)
            answers = road.run(test["photo"], scale if args.road == "engine" else test["k"])
            name = "%s_%d" % (portrait.name, long_side)
            h, w = test["photo"].shape[:2]
            print("\n%s: %dx%d, portrait scale %s, downscale factor %d, %d blemishes planted"
                  % (name, w, h, "auto (face size %.3f)" % test["face"] if scale == 0 else scale, test["k"],
                     len(test["planted"])))
            targets = planted_mask(test)
            filled = road.fill(test["photo"], targets)
            for moles, kinds in ((0, ("pimple", "spot")), (100, ("mole",))):
                rows, _ = score(test, targets, filled, kinds)
                fill_totals.setdefault(moles, []).extend(rows)
                print("  %s:" % kind_name(moles))
                print(fill_line(rows))
                for sensitivity in SENSITIVITIES:
                    result, kept = answers[(sensitivity, moles)]
                    rows, fp = score(test, kept, result, kinds)
                    label = "%s, Moles %d" % (kind_name(moles), moles)
                    print("  %s, sensitivity %d: %s" % (label, sensitivity, fp_line(fp)))
                    for line in bin_table(rows):
                        print(line)
                    print(goal_line(rows, fp))
                    totals.setdefault((moles, sensitivity), []).append((rows, fp))
                    if sensitivity == 100 and args.out:
                        os.makedirs(args.out, exist_ok=True)
                        tag = "%s_moles%d" % (name, moles)
                        save_small(os.path.join(args.out, tag + "_before.png"), test["photo"])
                        save_small(os.path.join(args.out, tag + "_after.png"), result)
                        # red: kept labels, green: kept away from the blemishes, blue: planted
                        mask = np.stack([kept, fp["false_area"], np.zeros_like(kept)], -1).astype(np.float32)
                        for b in test["planted"]:
                            hh, ww = b["footprint"].shape
                            mask[b["y0"]:b["y0"] + hh, b["x0"]:b["x0"] + ww, 2][b["footprint"]] = 1
                        save_small(os.path.join(args.out, tag + "_mask.png"), mask)
            sys.stdout.flush()
    print("\nAll photos together:")
    for (moles, sensitivity), items in sorted(totals.items()):
        rows = [r for rs, _ in items for r in rs]
        fp = dict(fp_pixels=sum(f["fp_pixels"] for _, f in items),
                  fp_skin_pixels=sum(f["fp_skin_pixels"] for _, f in items),
                  skin=sum(f["skin"] for _, f in items), spill_pixels=sum(f["spill_pixels"] for _, f in items))
        print("  %s, sensitivity %d: %s" % (kind_name(moles), sensitivity, fp_line(fp)))
        for line in bin_table(rows):
            print(line)
        print(goal_line(rows, fp))
    for moles, rows in sorted(fill_totals.items()):
        print("  %s, the fill alone on the planted blemishes (recall 1 by construction):"
              % kind_name(moles))
        for line in bin_table(rows):
            print(line)
        print(fill_line(rows))


def facesize_report(args, networks):
    rng = np.random.default_rng(SEED_TEST + 1)
    composer = facesize.Composer(rng)
    haar = facesize.HaarFaceSize()
    cases = []
    for p in composer.portraits:  # the portraits themselves
        h, w, _ = p.image.shape
        truth = p.face_size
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
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder with the bundle")
    parser.add_argument("--scale", choices=["true", "auto"], default="true",
                        help="portrait scale given to the engine: the true class, or its own estimate")
    parser.add_argument("--road", choices=["engine", "model-tool"], default="engine")
    parser.add_argument("--threads", type=int, default=3, help="torch threads of the model tool")
    args = parser.parse_args()
    torch.set_num_threads(max(1, min(4, args.threads)))
    networks = pipeline.Networks()
    if args.part in (None, "facesize"):
        facesize_report(args, networks)
    if args.part in (None, "blemish"):
        blemish_report(args, networks)


if __name__ == "__main__":
    main()
