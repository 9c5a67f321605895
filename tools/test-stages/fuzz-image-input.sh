#!/usr/bin/env bash
# Fuzzes the engine's image input (from the file to the float image, both the
# main image and the thumbnail) with libFuzzer (clang, AddressSanitizer) for a
# fixed time and seed, from small JPEG, PNG, TIFF and WebP seeds; fails on any crash.
# FUZZ_SECONDS overrides the time, FUZZ_SEED the seed.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${FUZZ_SECONDS:-60}
# The same seed on every run, so that a failure seen once is seen again and
# can be replayed; FUZZ_SEED overrides it (0 picks a new one each run).
seed=${FUZZ_SEED:-1}
out=build-fuzz
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clang++ -std=c++20 -g -O1 -I. -fsanitize=fuzzer,address -o "$out/fuzz_image_input" \
  tests/engine/fuzz/fuzz_image_input.cpp engine/ImageHandler.cpp engine/image_*.cpp engine/output_folder.cpp \
  NNInference/diagnostic_log.cpp platform/settings.cpp platform/plist_limits.cpp platform/folders.cpp platform/parallel.cpp \
  $(pkg-config --cflags --libs lcms2 libpng16 libtiff-4 libjpeg libplist-2.0) -lfreeimage -pthread

# The run never touches the real home.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
       XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$work/corpus"
chmod 700 "$XDG_RUNTIME_DIR"

# Seeds: a small photo-like picture in the formats photos come in, 8- and
# 16-bit, grey and colour, one JPEG with an EXIF orientation.
g++ -std=c++20 -O1 -o "$out/make_image_seeds" tests/engine/fuzz/make_image_seeds.cpp -lfreeimage
"$out/make_image_seeds" "$work/corpus"

# Failed allocations are answers here (a decoder meets the memory cap), and
# the libraries keep some allocations until exit.
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:quarantine_size_mb=32
"$out/fuzz_image_input" -seed="$seed" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -malloc_limit_mb=4096 \
  -artifact_prefix="$out/image-input-" -print_final_stats=1 "$work/corpus"
