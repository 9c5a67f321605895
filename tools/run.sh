#!/usr/bin/env bash
# Installs the dependencies, builds the plug-in bundle (with the networks'
# programs compiled for this machine, so that the first run does not compile
# them) and velk, and retouches a photo: `tools/run.sh [velk options]
# [PHOTO...]`. With no photo, velk retouches the sample portrait into
# ./Retouched/.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"

if [ "$(id -u)" -eq 0 ]; then bash "$source_dir/tools/install-deps.sh"; else sudo bash "$source_dir/tools/install-deps.sh"; fi

build="$source_dir/build"
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target velk MorvalindeVelk velk_bundle_programs >/dev/null
exec "$build/bin/velk" "$@"
