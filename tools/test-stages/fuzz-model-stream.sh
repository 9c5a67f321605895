#!/usr/bin/env bash
# Fuzzes the model stream reader with libFuzzer (clang, AddressSanitizer) for a
# fixed time and seed on the real OpenCL runtime; fails on any crash. FUZZ_SECONDS
# overrides the time, FUZZ_SEED the seed.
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

flags=(-std=c++20 -g -O1 -I. -DCL_TARGET_OPENCL_VERSION=120)
# The program cache's file-name hash is libc++'s, built as NNInference/CMakeLists.txt does.
clang++-14 -stdlib=libc++ -std=c++17 -O2 -fPIC -fno-exceptions -fno-rtti \
  -c NNInference/libcxx/string_hash.cpp -o "$out/libcxx_string_hash.o"
clang++ "${flags[@]}" -fsanitize=fuzzer,address -o "$out/fuzz_model_stream" \
  tests/NNInference/fuzz/fuzz_model_stream.cpp NNInference/*.cpp "$out/libcxx_string_hash.o" platform/folders.cpp platform/resources.cpp \
  -lOpenCL -pthread
clang++ "${flags[@]}" -o "$out/make_model_seeds" \
  tests/NNInference/fuzz/make_model_seeds.cpp tests/support/model_writer.cpp

# The run never touches the real home.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
       XDG_RUNTIME_DIR="$work/runtime" POCL_CACHE_DIR="$work/pocl"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$POCL_CACHE_DIR" "$work/corpus"
chmod 700 "$XDG_RUNTIME_DIR"
"$out/make_model_seeds" "$work/corpus"

# The OpenCL runtime keeps its allocations until exit; leaks are not what this run looks for.
export ASAN_OPTIONS=detect_leaks=0
"$out/fuzz_model_stream" -seed="$seed" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" -print_final_stats=1 "$work/corpus"
