#!/usr/bin/python3
"""Camera-size quality report of the blemish network: photos as a camera delivers them.

The two portraits Debian ships and the six group photos of the face-api package's demo
folder (synth.faceapi_photos; fetched at report time, never kept in the repository) are
enlarged or reduced to a 4000-pixel long side with grain. Blemishes are planted at
camera scale (radius 3 to 30 photo pixels, contrast 8 to 40 %) with a seed that neither
training nor tuning uses, and each photo goes through the built bundle (engine_retouch)
at the automatic portrait scale, as `velk` runs it, at sensitivities 100, 70, 50 and 30
(Moles 0, red blemishes), at 100 with Moles 100 (moles), and at 100 with the portrait
scale forced one class off each way (where there is such a class).

By radius and contrast it prints:
  found     a blemish counts as found when at least half of it lies in a kept label
  FP        kept pixels away from every planted blemish (beyond its target grown by the
            band where a mark still belongs to it, quality_report's count), as a share of
            the clean skin area
  residual  the low-frequency residual: the colour offset from the clean photo, blurred
            over half the blemish's radius, left after the repair, over the planted one
            (mean over the blemish of the summed channels' absolute offset), so that a
            repaired texture that differs pixel by pixel from the clean one is not counted;
            beside it what the fill leaves when it is given the planted targets themselves

  camera_report.py [--build DIR] [--photos 0,1,...] [--jobs N] [--out DIR] [--face-only [--face-model M]]
                   [--scale auto|true]
Needs tools/networks/setup.sh, the face-api demo photos (see synth.faceapi_photos) and a
build of the bundle, engine_retouch and fill_planted.
"""
import argparse
import os
import sys

import cv2
import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quality_report as qr  # noqa: E402  the engine road, the false-positive count
from quality_report import pipeline, synth  # noqa: E402

SEED_CAMERA = 90611  # never used in training or tuning
LONG_SIDE = 4000
GRAIN = 0.008
SENSITIVITIES = (100, 70, 50, 30)
RADIUS_BINS = [(3, 5), (5, 8), (8, 16), (16, 30.01)]
CONTRAST_BINS = [(0.08, 0.10), (0.10, 0.15), (0.15, 0.25), (0.25, 0.401)]
GOAL_RADIUS, GOAL_CONTRAST = 3.0, 0.10
GOAL_FOUND, GOAL_FP, GOAL_FOUND_OFF = 0.9, 0.003, 0.85
GOAL_FOUND_50, GOAL_FP_50, GOAL_RESIDUAL_RATIO = 0.7, 0.001, 1.2
PLANTED_PER_PHOTO = 60


def portrait_class(face):
    """The engine's automatic portrait class for a face-size estimate."""
    return 1 if face > 0.25 else 2 if face > 0.14 else 3 if face > 0.001 else 1


def camera_photo(rng, source):
    """The source at the camera size with grain and planted blemishes (synth.camera_photo):
    (clean, photo, skin, planted, targets)."""
    return synth.camera_photo(rng, source, LONG_SIDE, GRAIN, PLANTED_PER_PHOTO)


def low_frequency_residual(b, result, photo, clean):
    """The blemish's blurred colour offset left in result over the one planted."""
    h, w = b["target"].shape
    win = (slice(b["y0"], b["y0"] + h), slice(b["x0"], b["x0"] + w))
    sigma = max(1.0, b["radius"] / 2)
    left = cv2.GaussianBlur(np.ascontiguousarray(result[win] - clean[win]), (0, 0), sigma)
    put = cv2.GaussianBlur(np.ascontiguousarray(photo[win] - clean[win]), (0, 0), sigma)
    foot = b["footprint"]
    return float(np.abs(left)[foot].sum(-1).mean() / max(np.abs(put)[foot].sum(-1).mean(), 1e-6))


def score(planted, kinds, kept, result, photo, clean, skin, near):
    rows = []
    for b in planted:
        if b["kind"] not in kinds or not b["footprint"].any():
            continue
        h, w = b["target"].shape
        found = kept[b["y0"]:b["y0"] + h, b["x0"]:b["x0"] + w][b["footprint"]].mean() >= 0.5
        rows.append(dict(radius=b["radius"], contrast=b["contrast"], found=bool(found),
                         residual=low_frequency_residual(b, result, photo, clean)))
    clean_skin = skin & ~near
    false_area = kept & ~near
    return rows, dict(fp=int(false_area.sum()), fp_skin=int((false_area & clean_skin).sum()),
                      skin=max(1, int(clean_skin.sum())))


def goal_rows(rows):
    return [r for r in rows if r["radius"] >= GOAL_RADIUS and r["contrast"] >= GOAL_CONTRAST]


def summed(items):
    rows = [r for rs, _ in items for r in rs]
    fp = {key: sum(f[key] for _, f in items) for key in ("fp", "fp_skin", "skin")}
    return rows, fp


def table(rows, fill_rows=None):
    """Cells found/residual (n), with the fill-alone residual after a bar when given."""
    head = "| contrast | " + " | ".join("r %g-%g px" % (lo, min(hi, 30)) for lo, hi in RADIUS_BINS) + " |"
    lines = [head, "|---" * (len(RADIUS_BINS) + 1) + "|"]
    for lo_c, hi_c in CONTRAST_BINS:
        cells = []
        for lo_r, hi_r in RADIUS_BINS:
            def pick(rs):
                return [r for r in rs if lo_r <= r["radius"] < hi_r and lo_c <= r["contrast"] < hi_c]
            sel = pick(rows)
            if not sel:
                cells.append("-")
                continue
            cell = "%.2f / %.2f (%d)" % (np.mean([r["found"] for r in sel]), np.mean([r["residual"] for r in sel]),
                                         len(sel))
            if fill_rows is not None and pick(fill_rows):
                cell += " fill %.2f" % np.mean([r["residual"] for r in pick(fill_rows)])
            cells.append(cell)
        lines.append("| %.2f-%.2f | " % (lo_c, min(hi_c, 0.40)) + " | ".join(cells) + " |")
    return lines


def summary(rows, fp):
    sel = goal_rows(rows)
    found = np.mean([r["found"] for r in sel]) if sel else float("nan")
    residual = np.mean([r["residual"] for r in sel]) if sel else float("nan")
    return found, fp["fp"] / fp["skin"], fp["fp_skin"] / fp["skin"], residual, len(sel)


def summary_line(label, rows, fp, fill_residual=None, goal_found=None, goal_fp=None, goal_residual=False):
    found, share, on_skin, residual, n = summary(rows, fp)
    verdict = ""
    if goal_found is not None:
        ok = found >= goal_found and (goal_fp is None or share <= goal_fp)
        if goal_residual:
            ok = ok and residual <= GOAL_RESIDUAL_RATIO * fill_residual
        verdict = "  %s" % ("MET" if ok else "NOT MET")
    text = "| %s | %.2f (%d) | %.2f %% | %.2f %% | %.2f |" % (label, found, n, 100 * share, 100 * on_skin, residual)
    if fill_residual is not None:
        text += " %.2f |" % (residual / max(fill_residual, 1e-6))
    else:
        text += " - |"
    return text + verdict


def measure_photo(task):
    """One photo through every run: (its results per setting, the fill alone's rows per
    kind, a summary line). Each photo draws from its own seed, so photos can be measured
    in parallel and a subset gives the same figures for its photos as the whole run."""
    index, build, out, scale = task
    networks = pipeline.Networks()
    road = qr.EngineRoad(build)
    source = (synth.portraits() + synth.faceapi_photos())[index]
    rng = np.random.default_rng([SEED_CAMERA, index])
    clean, photo, skin, planted, targets = camera_photo(rng, source)
    h, w = photo.shape[:2]
    face = networks.face_size(photo)
    if scale == "true":  # the photo's true class given to the engine, as the selector would
        cls = portrait_class(source.face_size)
        k = qr.downscale_for_class(cls, w, h)
    else:  # the engine's own estimate (selector on Auto)
        cls = portrait_class(face)
        k = pipeline.downscale_factor(face, w, h)
    runs = [(s, 0) for s in SENSITIVITIES] + [(100, 100)]
    answers = road.run(photo, cls if scale == "true" else 0, runs)
    near = synth.around_blemishes(targets, k)
    results, line = {}, []
    red, moles = ("pimple", "spot"), ("mole",)
    for s, m in runs:
        result, kept = answers.pop((s, m))
        rows, fp = score(planted, moles if m else red, kept, result, photo, clean, skin, near)
        key = ("moles", s) if m else ("red", s)
        results[key] = (rows, fp)
        if s in (100, 50):
            found, share, _, residual, n = summary(rows, fp)
            line.append("%s s%d found %.2f (%d) FP %.2f%% residual %.2f" % (key[0], s, found, n, 100 * share, residual))
        if out and (s, m) == (100, 0):
            os.makedirs(out, exist_ok=True)
            qr.save_small(os.path.join(out, source.name + "_before.png"), photo)
            qr.save_small(os.path.join(out, source.name + "_after.png"), result)
            mask = np.stack([kept, kept & ~near, targets], -1).astype(np.float32)
            qr.save_small(os.path.join(out, source.name + "_mask.png"), mask)
    for off in (cls - 1, cls + 1):
        if not 1 <= off <= 3:
            continue
        k_off = qr.downscale_for_class(off, w, h)
        result, kept = road.run(photo, off, [(100, 0)])[(100, 0)]
        rows, fp = score(planted, red, kept, result, photo, clean, skin, synth.around_blemishes(targets, k_off))
        results[("red", "lower" if off < cls else "higher")] = (rows, fp)
        found, share, _, _, n = summary(rows, fp)
        line.append("class %d (K %d) found %.2f FP %.2f%%" % (off, k_off, found, 100 * share))
    filled = road.fill(photo, qr.planted_mask(dict(targets=targets)))
    fills = {name: score(planted, kinds, targets, filled, photo, clean, skin, near)[0]
             for name, kinds in (("red", red), ("moles", moles))}
    text = "%s: %dx%d, face size %.3f (true %.3f), class %d (true %d), K %d, %d planted; %s" % (
        source.name, w, h, face, source.face_size, cls, portrait_class(source.face_size), k, len(planted),
        "; ".join(line))
    return results, fills, text


def engine_average(photo, side=256):
    """The engine's area average for the face-size input: target row j is the plain mean
    of source rows [j H / side, (j + 1) H / side) (integer division), columns alike."""
    h, w, _ = photo.shape
    rows = [(j * h // side, max(1, (j + 1) * h // side)) for j in range(side)]
    cols = [(i * w // side, max(1, (i + 1) * w // side)) for i in range(side)]
    summed = np.zeros((h + 1, w + 1, 3), np.float64)
    summed[1:, 1:] = np.cumsum(np.cumsum(photo, axis=0, dtype=np.float64), axis=1)
    y0, y1 = (np.array(v) for v in zip(*rows))
    x0, x1 = (np.array(v) for v in zip(*cols))
    total = (summed[y1][:, x1] - summed[y0][:, x1] - summed[y1][:, x0] + summed[y0][:, x0])
    return (total / ((y1 - y0)[:, None, None] * (x1 - x0)[None, :, None])).astype(np.float32)


def face_lines(indices, build, face_model=None):
    """The face-size part of each photo's line, fast: the camera photo of the full run
    (same seed), the model tool's estimate and, when built, the engine's own on the
    bundle's model (or face_model, a candidate not yet in the bundle) with the engine's
    area average; class and K follow the engine's."""
    import subprocess
    import tempfile
    networks = pipeline.Networks()
    program = os.path.join(build, "bench", "facesize", "facesize_run")
    model = os.path.join(build, "MorvalindeVelk.plugin", "Contents", "Resources", "regression_facesize.cnn")
    if face_model:
        networks.face, model = pipeline.facesize.load(face_model), face_model
    sources = synth.portraits() + synth.faceapi_photos()
    photos, inputs = [], []
    for index in indices:
        rng = np.random.default_rng([SEED_CAMERA, index])
        photo = camera_photo(rng, sources[index])[1]
        photos.append((sources[index], photo.shape[1], photo.shape[0], networks.face_size(photo)))
        inputs.append(engine_average(photo))
    engine = None
    if os.path.exists(program) and os.path.exists(model):
        with tempfile.TemporaryDirectory() as work:
            source, answer = os.path.join(work, "in.f32"), os.path.join(work, "out.f32")
            np.ascontiguousarray(np.stack(inputs), dtype="<f4").tofile(source)
            subprocess.run([program, model, source, answer], check=True, capture_output=True)
            engine = np.fromfile(answer, "<f4")
    wrong = 0
    for i, (source, w, h, face) in enumerate(photos):
        value = face if engine is None else float(engine[i])
        cls, truth = portrait_class(value), portrait_class(source.face_size)
        wrong += cls != truth
        print("%s: %dx%d, face size %s%.3f (model tool %.3f, true %.3f), class %d (true %d), K %d (true class: K %d)"
              % (source.name, w, h, "" if engine is None else "engine ", value, face, source.face_size, cls, truth,
                 pipeline.downscale_factor(value, w, h), pipeline.downscale_factor(source.face_size, w, h)))
    print("class wrong on %d of %d photos" % (wrong, len(photos)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(qr.ROOT, "build"), help="build folder with the bundle")
    parser.add_argument("--photos", default="", help="indices of the photos to measure, as 0,2,5 (default: all eight)")
    parser.add_argument("--jobs", type=int, default=2, help="photos measured at once")
    parser.add_argument("--out", default="", help="folder for reduced before, after and mask pictures")
    parser.add_argument("--threads", type=int, default=2, help="torch threads of the face-size estimate")
    parser.add_argument("--face-only", action="store_true",
                        help="print only each photo's face-size estimate, class and K (seconds, not minutes)")
    parser.add_argument("--face-model", help="with --face-only: the face-size model stream to run (default: the "
                                             "bundle's)")
    parser.add_argument("--scale", choices=["auto", "true"], default="auto",
                        help="portrait scale given to the engine: its own estimate, or each photo's true class "
                             "(so that the blemish figures do not depend on the face-size network)")
    args = parser.parse_args()
    torch.set_num_threads(max(1, min(4, args.threads)))
    count = len(synth.portraits()) + len(synth.faceapi_photos())
    indices = [int(i) for i in args.photos.split(",")] if args.photos else list(range(count))
    if args.face_only:
        face_lines(indices, args.build, args.face_model)
        return
    results = {}  # setting -> [(rows, fp)]
    fills = {"red": [], "moles": []}
    import multiprocessing
    with multiprocessing.get_context("spawn").Pool(max(1, args.jobs)) as pool:
        tasks = [(i, args.build, args.out, args.scale) for i in indices]
        for photo_results, photo_fills, text in pool.imap(measure_photo, tasks):
            for key, item in photo_results.items():
                results.setdefault(key, []).append(item)
            for name, rows in photo_fills.items():
                fills[name].append((rows, None))
            print(text, flush=True)

    fill_rows = {name: [r for rs, _ in items for r in rs] for name, items in fills.items()}
    fill_residual = {name: np.mean([r["residual"] for r in goal_rows(rows)]) for name, rows in fill_rows.items()}
    print("\nCells: found / low-frequency residual (count), and the fill alone on the planted targets")
    at = "automatic scale" if args.scale == "auto" else "true portrait class"
    for key, title in ((("red", 100), "Red blemishes, %s, sensitivity 100 (default)" % at),
                       (("moles", 100), "Moles (Moles 100), %s, sensitivity 100" % at),
                       (("red", "lower"), "Red blemishes, portrait class forced one step lower (toward close-up, a larger K)"),
                       (("red", "higher"), "Red blemishes, portrait class forced one step higher (toward full length, a smaller K)")):
        if key not in results:
            continue
        rows, _ = summed(results[key])
        print("\n" + title + ":\n")
        print("\n".join(table(rows, fill_rows["moles" if key[0] == "moles" else "red"])))
    print("\nGoal bin (radius >= 3 px, contrast >= 10 %%): found (count), FP anywhere and on the skin as a share "
          "of the clean skin area, low-frequency residual, its ratio to the fill alone's (%.2f red, %.2f moles)\n"
          % (fill_residual["red"], fill_residual["moles"]))
    print("| setting | found | FP | FP on skin | residual | over fill |")
    print("|---|---|---|---|---|---|")
    for s in SENSITIVITIES:
        goal = dict(goal_found=GOAL_FOUND, goal_fp=GOAL_FP, goal_residual=True) if s == 100 else \
            dict(goal_found=GOAL_FOUND_50, goal_fp=GOAL_FP_50) if s == 50 else {}
        print(summary_line("red, sensitivity %d" % s, *summed(results[("red", s)]),
                           fill_residual=fill_residual["red"], **goal))
    print(summary_line("moles, sensitivity 100", *summed(results[("moles", 100)]),
                       fill_residual=fill_residual["moles"]))
    for step in ("lower", "higher"):
        if ("red", step) in results:
            print(summary_line("red, class one step %s" % step, *summed(results[("red", step)]),
                               fill_residual=fill_residual["red"], goal_found=GOAL_FOUND_OFF))
    print("\nGoals: at sensitivity 100 found >= %.2f, FP <= %.1f %%, residual <= %.1f x the fill alone's; "
          "class one step off found >= %.2f; at sensitivity 50 FP <= %.1f %% with found >= %.2f"
          % (GOAL_FOUND, 100 * GOAL_FP, GOAL_RESIDUAL_RATIO, GOAL_FOUND_OFF, 100 * GOAL_FP_50, GOAL_FOUND_50))


if __name__ == "__main__":
    main()
