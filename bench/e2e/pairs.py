"""Runs two or more velk builds on one photo in turn (the order swapped every round, after one
warm-up run each), each build with its own HOME and XDG folders as e2e.py has them, and prints
per stage the median of each build's runs and the median of the per-round ratios of the last
build to the first. On a shared machine the load moves whole runs by more than most changes; a
ratio within a round, where both builds ran in the same seconds, moves less. Also the processor
time of all threads, the peak memory, and whether the builds' results are byte-identical.

    /usr/bin/python3 pairs.py ROUNDS PHOTO name=BUILD [name=BUILD...] [-- velk options...]

A BUILD is a build folder, or a folder holding a copy of one's bin/velk and
MorvalindeVelk.plugin. The photo can be run.sh's (make_portrait.py).
"""
import hashlib
import os
import shutil
import statistics
import sys
import tempfile
import time

import e2e
from e2e import STAGES

TOTALS = ["other", "whole run", "processor time", "peak memory (MB)"]


def run_velk(build, home, photo, output, options):
    """One run's stage times and totals, and its result's digest."""
    run = e2e.run_velk(build, home, photo, output, options)
    figures = dict(run["stages"])
    figures["other"] = run["wall_ms"] - sum(figures.get(s, 0.0) for s in STAGES)
    figures["whole run"] = run["wall_ms"]
    figures["processor time"] = run["cpu_ms"]
    figures["peak memory (MB)"] = run["peak_mb"]
    with open(output, "rb") as f:
        figures["digest"] = hashlib.sha256(f.read()).hexdigest()
    return figures


def main():
    rounds, photo = int(sys.argv[1]), sys.argv[2]
    end = sys.argv.index("--") if "--" in sys.argv else len(sys.argv)
    builds = [a.split("=", 1) for a in sys.argv[3:end]]
    options = sys.argv[end + 1:]
    work = tempfile.mkdtemp(prefix="velk-pairs-")
    try:
        runs = {name: [] for name, _ in builds}

        def one(name, build):
            return run_velk(build, os.path.join(work, "home-" + name), photo,
                            os.path.join(work, name + ".jpg"), options)

        for name, build in builds:  # caches and page cache warm for both
            one(name, build)
        for r in range(rounds):
            for name, build in (builds if r % 2 == 0 else builds[::-1]):
                runs[name].append(one(name, build))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    names = [name for name, _ in builds]
    first, last = runs[names[0]], runs[names[-1]]
    print("%s, %d rounds, load average %s, velk %s" % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), rounds,
        " ".join(open("/proc/loadavg").read().split()[:3]), " ".join(options) or "(defaults)"))
    print("%-22s" % "stage" + "".join("%12s" % n for n in names) + "   %s / %s" % (names[-1], names[0]))
    for key in STAGES + TOTALS:
        medians = "".join("%12.0f" % statistics.median(r.get(key, 0.0) for r in runs[n]) for n in names)
        ratios = [b.get(key, 0.0) / a[key] for a, b in zip(first, last) if a.get(key, 0.0) > 0]
        print("%-22s" % key + medians + ("   %.3f" % statistics.median(ratios) if ratios else ""))
    digests = {r["digest"] for n in names for r in runs[n]}
    print("results: " + ("byte-identical" if len(digests) == 1 else "DIFFER (%d digests)" % len(digests)))


if __name__ == "__main__":
    main()
