#!/usr/bin/env bash
# Fuzzes the engine's image input (from the file to the float image, both the
# main image and the thumbnail) with libFuzzer (clang, AddressSanitizer) for a
# fixed time, from small JPEG, PNG, TIFF and WebP seeds; fails on any crash.
# FUZZ_SECONDS overrides the time.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${FUZZ_SECONDS:-60}
out=build-fuzz
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clang++ -std=c++20 -g -O1 -I. -fsanitize=fuzzer,address -o "$out/fuzz_image_input" \
  tests/engine/fuzz/fuzz_image_input.cpp engine/ImageHandler.cpp engine/image_*.cpp engine/output_folder.cpp \
  NNInference/diagnostic_log.cpp platform/settings.cpp platform/folders.cpp \
  $(pkg-config --cflags --libs lcms2 libpng16 libtiff-4 libplist-2.0) -lfreeimage -pthread

# The run never touches the real home.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
       XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$work/corpus"
chmod 700 "$XDG_RUNTIME_DIR"

# Seeds: a small photo-like picture in the formats photos come in, 8- and
# 16-bit, grey and colour, one JPEG with an EXIF orientation.
/usr/bin/python3 - "$work/corpus" <<'PY'
import sys
import numpy as np
import cv2
root = sys.argv[1]
y, x = np.mgrid[0:24, 0:32]
colour = np.dstack([x * 8, y * 10, (x + y) * 4]).astype(np.uint8)
cv2.imwrite(f"{root}/a.jpg", colour, [cv2.IMWRITE_JPEG_QUALITY, 80])
cv2.imwrite(f"{root}/p.jpg", colour, [cv2.IMWRITE_JPEG_PROGRESSIVE, 1])
cv2.imwrite(f"{root}/a.png", colour)
cv2.imwrite(f"{root}/g16.png", (x * 2000).astype(np.uint16))
cv2.imwrite(f"{root}/a.tif", colour)
cv2.imwrite(f"{root}/c16.tif", colour.astype(np.uint16) * 257)
cv2.imwrite(f"{root}/a.webp", colour, [cv2.IMWRITE_WEBP_QUALITY, 70])
# EXIF orientation 6 in an APP1 segment after SOI.
exif = b"Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0"
jpeg = open(f"{root}/a.jpg", "rb").read()
open(f"{root}/o6.jpg", "wb").write(jpeg[:2] + b"\xff\xe1" + (len(exif) + 2).to_bytes(2, "big") + exif + jpeg[2:])
PY

# Failed allocations are answers here (a decoder meets the memory cap), and
# the libraries keep some allocations until exit.
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:quarantine_size_mb=32
"$out/fuzz_image_input" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -malloc_limit_mb=4096 \
  -artifact_prefix="$out/image-input-" -print_final_stats=1 "$work/corpus"
