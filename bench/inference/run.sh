#!/bin/bash
# Inference benchmark: the tiler's own time and memory.
#   bench/inference/run.sh [build-folder]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j4 --target bench_inference >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
json="$("$build/bench/inference/bench_inference" "$work")"
/usr/bin/python3 - "$json" <<'PY'
import json, sys
e = json.loads(sys.argv[1])
print("Tiler alone, 6000x4000x3, identity network, tile 768 step 640:")
print("  factor 1:  %8.0f ms, peak %6.0f MB above the image" % (e["tiler_factor1_ms"], e["tiler_factor1_peak_mb"]))
print("  factor 25: %8.0f ms, peak %6.0f MB above the image" % (e["tiler_factor25_ms"], e["tiler_factor25_peak_mb"]))
print("  factor 4:  %8.0f ms, peak %6.0f MB above the image" % (e["tiler_factor4_ms"], e["tiler_factor4_peak_mb"]))
print("  factor 4, plain whole-tile algorithm: %.0f ms, peak %.0f MB (ratio: time %.2f, memory %.2f)" %
      (e["plain_factor4_ms"], e["plain_factor4_peak_mb"], e["tiler_factor4_ms"] / e["plain_factor4_ms"],
       e["tiler_factor4_peak_mb"] / e["plain_factor4_peak_mb"]))
PY
