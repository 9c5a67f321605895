#!/usr/bin/python3
"""Quality report of the face-size network "regression_facesize" against OpenCV's Haar
frontal-face cascade.

Cases: the two portraits as they are, and compositions made from a seed that training
never used (faces alone, with smaller faces behind, groups, crops of a portrait as the
whole photo, and pictures without a face). The truth is the class of the exact face size
(square root of the largest face box's share of the photo): close-up above 0.25, half
length 0.14 to 0.25, full length or group 0.001 to 0.14, no face at most 0.001. The
network sees the photo area-averaged to 256 x 256 as the engine feeds it; the cascade
sees the photo at 800 pixels on its mean side, with the same colour shifts and blur.

Prints, per true class and per kind of composition, how often each one finds the right
class, the network's confusion table, and the network's outputs on pictures without a
face (goal: at most 0.001). Then the same face-free check on photos of this machine that
training never saw (scikit-image's sample photos without people).

With --engine (the facesize_run program of bench/facesize, built with the project) the
network runs on the engine on PoCL instead of PyTorch, and its time per picture is
printed beside PyTorch's.

  facesize_report.py [--count N] [--seed N] [--faceapi SHARE] [--engine build/bench/facesize/facesize_run]
Needs tools/networks/setup.sh (PyTorch, OpenCV, scikit-image data).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "networks"))

import facesize  # noqa: E402
import synth  # noqa: E402

SEED_TEST = 90417 + 11  # never used in training or for choosing a checkpoint
SEED_SECOND = 90433  # a second such draw, to see how much one draw says
MODEL = os.path.join(ROOT, "resources", "regression_facesize.cnn")
SMALL_FACE = 0.02 ** 0.5  # a face box of at most 2 % of the photo's area
SKIMAGE_DATA = os.path.dirname(synth.ASTRONAUT)
# sample photos without a face (the cameraman and the astronaut are left out)
FACE_FREE_PHOTOS = ["coffee.png", "chelsea.png", "rocket.jpg", "brick.png", "grass.png", "gravel.png", "coins.png",
                    "moon.png", "hubble_deep_field.jpg", "motorcycle_left.png", "retina.jpg", "ihc.png", "page.png",
                    "horse.png", "color.png", "logo.png", "cell.png", "microaneurysms.png", "clock_motion.png",
                    "text.png", "rough-wall.png", "immunohistochemistry.png", "phantom.png"]


def cases(count, seed=SEED_TEST, faceapi=0.0):
    rng = np.random.default_rng(seed)
    composer = facesize.Composer(rng, faceapi=faceapi)
    out = []
    for p in composer.portraits:
        h, w, _ = p.image.shape
        truth = p.face_size
        small = cv2.resize(p.image, (256, 256), interpolation=cv2.INTER_AREA)
        canvas = cv2.resize(p.image, (facesize.CANVAS, facesize.CANVAS), interpolation=cv2.INTER_AREA)
        out.append(("portrait", small, truth, canvas, (1000.0 * w / np.sqrt(w * h), 1000.0 * h / np.sqrt(w * h))))
    kinds = ["none", "single", "single", "group", "frame"]
    for i in range(count):
        kind = kinds[i % len(kinds)]
        image, target, canvas, photo = composer.compose(kind)
        out.append((kind, image, target, canvas, photo))
    return out


def group_photos():
    """The face-api group photos as whole photos (the engine squashes a photo to 256 x 256
    the same way), when they have been fetched; they are training material, so they show
    whether the network learned them, not how it does on unseen groups."""
    try:
        photos = synth.faceapi_photos()
    except SystemExit:
        return []
    return [(p.name, cv2.resize(p.image, (256, 256), interpolation=cv2.INTER_AREA), p.face_size) for p in photos]


def face_free_photos():
    out = []
    for name in FACE_FREE_PHOTOS:
        path = os.path.join(SKIMAGE_DATA, name)
        if not os.path.exists(path):
            continue
        image = cv2.imread(path, cv2.IMREAD_COLOR)
        if image is None:
            continue
        rgb = cv2.cvtColor(image, cv2.COLOR_BGR2RGB).astype(np.float32) / 255.0
        out.append((name, cv2.resize(rgb, (256, 256), interpolation=cv2.INTER_AREA)))
    return out


def run_torch(images, model=MODEL):
    net = facesize.load(model)
    x = torch.from_numpy(np.stack(images)).permute(0, 3, 1, 2).contiguous()
    start = time.time()
    with torch.no_grad():
        values = torch.cat([net(x[i:i + 1])[:, 0] for i in range(len(x))]).numpy()
    return values, 1000.0 * (time.time() - start) / len(x)


def run_engine(program, images, model=MODEL):
    with tempfile.TemporaryDirectory() as work:
        inputs, outputs = os.path.join(work, "in.f32"), os.path.join(work, "out.f32")
        np.ascontiguousarray(np.stack(images), dtype="<f4").tofile(inputs)
        result = subprocess.run([program, model, inputs, outputs], check=True, capture_output=True, text=True)
        return np.fromfile(outputs, dtype="<f4"), json.loads(result.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=500, help="compositions")
    parser.add_argument("--engine", help="the facesize_run program: run the network on the engine")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--model", default=MODEL, help="the model stream to report on (default: the committed one)")
    parser.add_argument("--seed", type=int, default=SEED_TEST,
                        help="seed of the compositions (%d; %d is a second unused draw)" % (SEED_TEST, SEED_SECOND))
    parser.add_argument("--faceapi", type=float, default=0.0,
                        help="share of the compositions' faces, whole-photo crops and face-free photos taken from the "
                             "face-api group photos (training material in fresh compositions: several skin tones, "
                             "where the two portraits alone test two identities)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    cv2.setNumThreads(1)

    test = cases(args.count, args.seed, args.faceapi)
    photos = face_free_photos()
    groups = group_photos()
    images = [c[1] for c in test] + [p[1] for p in photos] + [g[1] for g in groups]
    values, torch_ms = run_torch(images, args.model)
    source = "PyTorch copy of the model"
    if args.engine:
        engine_values, timing = run_engine(args.engine, images, args.model)
        print("engine against PyTorch: largest difference %.2e over %d pictures" %
              (float(np.abs(engine_values - values).max()), len(images)))
        print("time per 256 x 256 picture: engine on PoCL %.1f ms (slowest %.1f ms, first with kernel build %.0f ms), "
              "PyTorch %.1f ms, ratio %.2f" % (timing["mean_ms"], timing["slowest_ms"], timing["first_ms"], torch_ms,
                                                timing["mean_ms"] / torch_ms))
        values = engine_values
        source = "engine on PoCL"
    net_values = values[:len(test)]
    photo_values = values[len(test):len(test) + len(photos)]
    group_values = values[len(test) + len(photos):]

    haar = facesize.HaarFaceSize()
    by_class, by_kind = {}, {}
    confusion = np.zeros((4, 4), int)
    empty = []
    missed = {"small": [0, 0], "all": [0, 0]}  # [pictures with a face, answered "no face"]
    for (kind, _, target, canvas, photo), value in zip(test, net_values):
        truth = facesize.face_class(target)
        got = facesize.face_class(float(value))
        haar_got = facesize.face_class(haar(canvas, *photo))
        for table, key in ((by_class, truth), (by_kind, kind)):
            row = table.setdefault(key, [0, 0, 0])
            row[0] += 1
            row[1] += got == truth
            row[2] += haar_got == truth
        confusion[truth, got] += 1
        if target == 0:
            empty.append(float(value))
        else:
            for key in ("small", "all") if target <= SMALL_FACE else ("all",):
                missed[key][0] += 1
                missed[key][1] += got == 0
        if kind == "portrait":
            print("portrait: truth %.3f (%s), network %.3f (%s), Haar class %s" %
                  (target, facesize.CLASS_NAMES[truth], value, facesize.CLASS_NAMES[got], facesize.CLASS_NAMES[haar_got]))

    def line(name, row):
        n, net_ok, haar_ok = row
        return "| %s | %d | %.3f | %.3f |" % (name, n, net_ok / n, haar_ok / n)

    print("\nRight class, network (%s) against the Haar cascade, seed %d%s:\n"
          % (source, args.seed, ", face-api share %.2f" % args.faceapi if args.faceapi else ""))
    print("| true class | cases | network | Haar |")
    print("|---|---|---|---|")
    for key in (1, 2, 3, 0):
        if key in by_class:
            print(line(facesize.CLASS_NAMES[key], by_class[key]))
    total = [sum(r[i] for r in by_class.values()) for i in range(3)]
    print(line("all", total))
    print("\n| kind | cases | network | Haar |")
    print("|---|---|---|---|")
    for key in ("portrait", "single", "group", "frame", "none"):
        if key in by_kind:
            print(line(key, by_kind[key]))
    print("\nNetwork confusion (rows: true class, columns: network's class; order close-up, half length, "
          "full length or group, no face):")
    for key in (1, 2, 3, 0):
        print("  %-22s %s" % (facesize.CLASS_NAMES[key], " ".join("%4d" % confusion[key, c] for c in (1, 2, 3, 0))))
    print("\nFalse \"no face\" on compositions with a face: %d of %d; with a face of at most 2 %% of the photo: "
          "%d of %d" % (missed["all"][1], missed["all"][0], missed["small"][1], missed["small"][0]))
    if groups:
        print("face-api group photos (training material), network (truth, class):%s; false \"no face\": %d of %d"
              % ("".join(" %s %.3f (%.3f, %s)" % (name, v, truth, facesize.CLASS_NAMES[facesize.face_class(float(v))])
                         for (name, _, truth), v in zip(groups, group_values)),
                 sum(facesize.face_class(float(v)) == 0 for v in group_values), len(groups)))
    empty = np.array(empty)
    print("\nCompositions without a face: %d; output exactly 0: %d; above 0.001: %d (%.1f %%); largest %.4f"
          % (len(empty), int(np.sum(empty == 0)), int(np.sum(empty > 0.001)), 100 * np.mean(empty > 0.001),
             float(empty.max())))
    if photos:
        above = [(name, float(v)) for (name, _), v in zip(photos, photo_values) if v > 0.001]
        print("Photos never seen in training, without a face: %d; above 0.001: %d%s"
              % (len(photos), len(above), "".join(" %s %.3f" % a for a in above)))


if __name__ == "__main__":
    main()
