#!/bin/bash
# Inference benchmark, side by side: the engine on PoCL and PyTorch on the
# CPU run the shipped blemish network (resources/Velk.cnn) with all 8 threads
# and with one, and the U-Net of unet.h, with the same weights on one
# 768x768x3 tile; the convolution layers' GFLOP/s; each network's program
# build time (cold, its first run, from the cache); then the tiler's own time
# and memory on a 6000x4000 photo against the plain algorithm.
#   bench/inference/run.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"

"$here/setup.sh"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j4 --target bench_inference >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
engine_json="$("$build/bench/inference/bench_inference" "$work" "$runs")"
velk_torch8="$(/usr/bin/python3 "$here/reference_stream.py" "$work" velk "$root/resources/Velk.cnn" 768 "$runs" 8)"
torch_json="$(/usr/bin/python3 "$here/reference_unet.py" "$work" 768 "$runs")"
# One thread on both sides, next to each other.
single_runs=$(( (runs + 1) / 2 ))
velk_engine1="$(POCL_MAX_PTHREAD_COUNT=1 "$build/bench/inference/bench_inference" "$work" "$single_runs" --velk-only)"
velk_torch1="$(/usr/bin/python3 "$here/reference_stream.py" "$work" velk "$root/resources/Velk.cnn" 768 "$single_runs" 1)"

/usr/bin/python3 - "$engine_json" "$torch_json" "$velk_torch8" "$velk_engine1" "$velk_torch1" <<'PY'
import json, sys
e, t, v8, e1, v1 = (json.loads(a) for a in sys.argv[1:6])
ok = t["max_abs_difference"] <= 1e-4 and v8["max_abs_difference"] <= 1e-4 and v1["max_abs_difference"] <= 1e-4
for label, engine, torch_side in (("8 threads", e["velk"], v8), ("1 thread", e1["velk"], v1)):
    print("Velk.cnn, one 768x768x3 tile, %s: engine on PoCL against PyTorch %s (CPU, channels-last)" % (label, v8["torch"]))
    print("  engine   %9.1f ms/tile" % engine["ms_per_tile"])
    print("  pytorch  %9.1f ms/tile" % torch_side["torch_ms_per_tile"])
    print("  ratio    %9.2f (engine / pytorch)" % (engine["ms_per_tile"] / torch_side["torch_ms_per_tile"]))
    print("  convolutions: %.2f GFLOP in %.1f ms, %.0f GFLOP/s (PyTorch's whole tile: %.0f GFLOP/s)" %
          (engine["conv_gflop"], engine["conv_ms"], engine["conv_gflop"] / engine["conv_ms"] * 1e3,
           engine["conv_gflop"] / torch_side["torch_ms_per_tile"] * 1e3))
    print("  outputs agree within 1e-4: %s (max abs difference %.2e)" %
          ("yes" if torch_side["max_abs_difference"] <= 1e-4 else "NO", torch_side["max_abs_difference"]))
for label, n in (("Velk.cnn at 768", e["velk"]), ("regression_facesize.cnn at 256", e["facesize"])):
    print("Program build of %s: cold %.0f ms, first run %.0f ms (a warm run: %.0f ms), from the cache %.0f ms" %
          (label, n["build_cold_ms"], n["first_run_ms"], n["ms_per_tile"], n["build_cached_ms"]))
print("U-Net, one 768x768x3 tile: engine on PoCL against PyTorch %s (CPU, 8 threads, channels-last)" % t["torch"])
print("  engine   %9.1f ms/tile" % e["engine_ms_per_tile"])
print("  pytorch  %9.1f ms/tile" % t["torch_ms_per_tile"])
print("  ratio    %9.2f (engine / pytorch)" % (e["engine_ms_per_tile"] / t["torch_ms_per_tile"]))
print("  outputs agree within 1e-4: %s (max abs difference %.2e)" %
      ("yes" if t["max_abs_difference"] <= 1e-4 else "NO", t["max_abs_difference"]))
print("Program build with planning: cold %.0f ms, from the cache %.0f ms" % (e["build_cold_ms"], e["build_cached_ms"]))
print("Tiler alone, 6000x4000x3, identity network, tile 768 step 640:")
print("  factor 1:  %8.0f ms, peak %6.0f MB above the image" % (e["tiler_factor1_ms"], e["tiler_factor1_peak_mb"]))
print("  factor 25: %8.0f ms, peak %6.0f MB above the image" % (e["tiler_factor25_ms"], e["tiler_factor25_peak_mb"]))
print("  factor 4:  %8.0f ms, peak %6.0f MB above the image" % (e["tiler_factor4_ms"], e["tiler_factor4_peak_mb"]))
print("  factor 4, plain whole-tile algorithm: %.0f ms, peak %.0f MB (ratio: time %.2f, memory %.2f)" %
      (e["plain_factor4_ms"], e["plain_factor4_peak_mb"], e["tiler_factor4_ms"] / e["plain_factor4_ms"],
       e["tiler_factor4_peak_mb"] / e["plain_factor4_peak_mb"]))
sys.exit(0 if ok else 1)
PY
