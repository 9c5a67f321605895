#!/usr/bin/env bash
# End-to-end benchmark: velk on a 6000x4000 portrait (the sample portrait
# enlarged, with film grain and planted red spots and moles), run twice with
# its own HOME and XDG folders: first with empty caches, then with the
# compiled OpenCL programs kept. Prints wall time per stage, peak memory and
# the network's share of the whole run.
#   bench/e2e/run.sh [build-folder] [velk options...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
shift || true
sample=/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg

"$here/setup.sh"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j4 --target velk MorvalindeVelk >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/make_portrait.py" "$sample" "$work/portrait.jpg" >"$work/spots.json"
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average$(uptime | sed 's/.*load average://')"
/usr/bin/python3 "$here/e2e.py" "$build" "$work" "$work/portrait.jpg" "$work/spots.json" "$@"
