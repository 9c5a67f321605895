#!/bin/bash
# Inference benchmark, side by side: the engine on PoCL and PyTorch on the
# CPU run the U-Net of unet.h with the same weights on one 768x768x3 tile;
# then the program build time (cold, from the cache) and the tiler's own time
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
torch_json="$(/usr/bin/python3 "$here/reference_unet.py" "$work" 768 "$runs")"

/usr/bin/python3 - "$engine_json" "$torch_json" <<'PY'
import json, sys
e = json.loads(sys.argv[1]); t = json.loads(sys.argv[2])
ok = t["max_abs_difference"] <= 1e-4
print("U-Net, one 768x768x3 tile: engine on PoCL against PyTorch %s (CPU, 8 threads, channels-last)" % t["torch"])
print("  engine   %9.1f ms/tile" % e["engine_ms_per_tile"])
print("  pytorch  %9.1f ms/tile" % t["torch_ms_per_tile"])
print("  ratio    %9.2f (engine / pytorch)" % (e["engine_ms_per_tile"] / t["torch_ms_per_tile"]))
print("  outputs agree within 1e-4: %s (max abs difference %.2e)" % ("yes" if ok else "NO", t["max_abs_difference"]))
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
