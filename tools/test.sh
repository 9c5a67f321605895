#!/usr/bin/env bash
# Installs the dependencies, builds the project and runs every test:
# the normal build (all tests), the AddressSanitizer + UBSan build (all unit
# tests) and the ThreadSanitizer build (tests labelled "tsan").
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then bash tools/install-deps.sh; else sudo bash tools/install-deps.sh; fi

jobs=$(nproc)
run_config() {  # folder, ctest label filter, cmake options...
  local dir=$1 labels=$2; shift 2
  cmake -S . -B "$dir" -G "Unix Makefiles" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$jobs" $labels
}

run_config build "-LE manual" -DCMAKE_BUILD_TYPE=RelWithDebInfo
# PoCL's worker threads crash LeakSanitizer's tracer at exit, so leaks are not
# checked in this run; addresses and undefined behaviour still are. The OpenCL
# compiler installs an alternate signal stack of its own on the thread that
# builds a program, and the sanitizer's runtime aborts when it tries to unmap
# that stack as its own as the thread ends (the editor's network loader), so
# the runtime keeps to the threads' ordinary stacks.
ASAN_OPTIONS=detect_leaks=0:use_sigaltstack=0 run_config build-asan "-LE (manual|noasan)" -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=address
run_config build-tsan "-L tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_SANITIZE=thread

for stage in tools/test-stages/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $stage"
  bash "$stage"
done
echo "all test configurations passed"
