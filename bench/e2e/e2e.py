"""Runs velk on one photo and reports where the time went: wall time per stage from the
engine's stage lines in its diagnostic log, the child's peak memory, and the network's
share of the whole run. Each run has its own HOME and XDG folders below WORK; the first
run starts with empty caches (the OpenCL programs are compiled), the second keeps them.

    /usr/bin/python3 e2e.py BUILD WORK PHOTO SPOTS.json [velk options...]
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time

import cv2
import numpy as np

STAGES = ["engine creation", "image loading", "face size", "network by tiles", "high-pass",
          "threshold and fill", "saving"]
STAGE_LINE = re.compile(r"Stage (.+): ([0-9.]+) ms")
SETTINGS = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
\t<key>AILayers_logging</key>
\t<string>1</string>
</dict>
</plist>
"""


def isolated_env(home):
    env = dict(os.environ)
    folders = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
               "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_RUNTIME_DIR": os.path.join(home, "run"),
               "POCL_CACHE_DIR": os.path.join(home, "pocl")}
    for name, path in folders.items():
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    settings = os.path.join(folders["XDG_CONFIG_HOME"], "Morvalinde", "Morvalinde.plist")
    if not os.path.exists(settings):  # the diagnostic log on, everything else default
        os.makedirs(os.path.dirname(settings), mode=0o700, exist_ok=True)
        with open(settings, "w") as f:
            f.write(SETTINGS)
    return env


def run_velk(build, home, photo, output, options):
    env = isolated_env(home)
    log = os.path.join(env["XDG_RUNTIME_DIR"], "ailayers.log")
    if os.path.exists(log):
        os.remove(log)
    command = [os.path.join(build, "bin", "velk"), "--overwrite", *options, "-o", output, photo]
    with open(os.path.join(home, "velk.out"), "w") as out, open(os.path.join(home, "velk.err"), "w") as err:
        start = time.perf_counter()
        child = subprocess.Popen(command, env=env, stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        wall_ms = (time.perf_counter() - start) * 1000.0
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("velk failed (%d):\n%s" % (child.returncode, open(os.path.join(home, "velk.err")).read()))
    stages, tiles = {}, 0
    with open(log) as f:
        for line in f:
            if "*** Processing tile" in line:
                tiles += 1
            m = STAGE_LINE.search(line)
            if m:
                stages[m.group(1)] = stages.get(m.group(1), 0.0) + float(m.group(2))
    return {"wall_ms": wall_ms, "cpu_ms": (usage.ru_utime + usage.ru_stime) * 1000.0,
            "peak_mb": usage.ru_maxrss / 1024.0, "stages": stages, "tiles": tiles}


def check_result(photo, output, spots):
    """Size, and how the planted spots and the rest of the photo changed."""
    src = cv2.imread(photo, cv2.IMREAD_COLOR).astype(np.float32) / 255.0
    out = cv2.imread(output, cv2.IMREAD_COLOR)
    if out is None:
        return "no result file"
    if out.shape != src.shape:
        return "result is %dx%d, the photo %dx%d" % (out.shape[1], out.shape[0], src.shape[1], src.shape[0])
    diff = np.abs(out.astype(np.float32) / 255.0 - src).max(axis=2)
    near = np.zeros(diff.shape, bool)
    retouched = {}  # (kind, radius) -> [retouched, planted]
    for s in spots:
        r = int(s["radius"])
        y0, y1, x0, x1 = s["y"] - r, s["y"] + r + 1, s["x"] - r, s["x"] + r + 1
        count = retouched.setdefault((s["kind"], r), [0, 0])
        count[0] += diff[y0:y1, x0:x1].mean() > 0.04
        count[1] += 1
        R = 3 * r + 16
        near[max(s["y"] - R, 0):s["y"] + R + 1, max(s["x"] - R, 0):s["x"] + R + 1] = True
    changed_elsewhere = int(((diff > 0.06) & ~near).sum())
    by_size = ", ".join("%s r%d %d/%d" % (kind, r, *count) for (kind, r), count in sorted(retouched.items()))
    return "%dx%d as the photo; planted spots retouched: %d of %d (%s); pixels changed by more than " \
           "6%% away from them: %d (%.3f%% of the photo)" % (
               out.shape[1], out.shape[0], sum(c[0] for c in retouched.values()), len(spots), by_size,
               changed_elsewhere, 100.0 * changed_elsewhere / diff.size)


def main():
    build, work, photo, spots_file = sys.argv[1:5]
    options = sys.argv[5:]
    spots = json.load(open(spots_file))
    home = os.path.join(work, "home")
    shutil.rmtree(home, ignore_errors=True)
    output = os.path.join(work, "retouched.jpg")
    runs = [("first run", run_velk(build, home, photo, output, options)),
            ("second run", run_velk(build, home, photo, output, options))]

    def ms(v):
        return "%10.0f ms" % v

    print("velk %s on a %s photo, %d planted spots" % (" ".join(options) or "(defaults)",
                                                      "x".join(map(str, cv2.imread(photo).shape[1::-1])),
                                                      len(spots)))
    print("%-34s %16s %16s" % ("stage", "first run", "second run"))
    print("%-34s %16s %16s" % ("", "(empty caches)", "(caches kept)"))
    for stage in STAGES:
        name = stage + (" (%d tiles)" % runs[0][1]["tiles"] if stage == "network by tiles" else "")
        print("%-34s %16s %16s" % (name, *(ms(r["stages"].get(stage, 0.0)) for _, r in runs)))
    others = [r["wall_ms"] - sum(r["stages"].get(s, 0.0) for s in STAGES) for _, r in runs]
    print("%-34s %16s %16s" % ("other (start, bundle, copies, exit)", *(ms(v) for v in others)))
    print("%-34s %16s %16s" % ("whole run, wall time", *(ms(r["wall_ms"]) for _, r in runs)))
    print("%-34s %16s %16s" % ("peak memory (max RSS)", *("%10.0f MB" % r["peak_mb"] for _, r in runs)))
    print("%-34s %16s %16s" % ("network share of the whole", *(
        "%13.1f %%" % (100.0 * r["stages"].get("network by tiles", 0.0) / r["wall_ms"]) for _, r in runs)))
    print("%-34s %16s %16s" % ("network per tile", *(
        ms(r["stages"].get("network by tiles", 0.0) / max(r["tiles"], 1)) for _, r in runs)))
    print("result: " + check_result(photo, output, spots))


if __name__ == "__main__":
    main()
