#!/usr/bin/env bash
# Fuzzes the readers of outside input other than the model stream (which
# tools/test-stages/fuzz-model-stream.sh covers): the settings store file,
# the settings JSON of the C interface, the online cache files, the discovery
# reply and what a filter host hands the entry point. libFuzzer (clang) with
# AddressSanitizer + UBSan; FUZZ_SECONDS per target (default 60). A manual
# run, not part of tools/test.sh: each target stops at its first fault and
# leaves the input in build-fuzz-parsers/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
out=build-fuzz-parsers
targets=(fuzz_settings_file fuzz_settings_json fuzz_online_cache fuzz_discovery_reply fuzz_filter_entry)
CC=clang CXX=clang++ cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=address -DVELK_FUZZ=ON >/dev/null
cmake --build "$out" -j "${JOBS:-3}" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The settings store flushes every write; a memory file system keeps that cheap.
scratch=/dev/shm
[ -w "$scratch" ] || scratch=$work
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
       XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$scratch"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# Seeds: a settings file in both forms (first byte: the driver's mode), a
# settings object, a discovery reply.
mkdir -p "$work"/corpus/{fuzz_settings_file,fuzz_settings_json,fuzz_online_cache,fuzz_discovery_reply,fuzz_filter_entry}
/usr/bin/python3 - "$work/corpus" <<'PY'
import plistlib, sys
root = sys.argv[1]
entries = {"Morvalinde Velk_faceSize": "1", "Morvalinde Velk_scaleFactor": "250", "AILayers_tilessplit": "3",
           "x_int": 7, "x_bool": True, "x_data": b"\0\1", "x_list": ["a", {"k": 1.5}]}
def put(target, name, data):
    open(f"{root}/{target}/{name}", "wb").write(data)
put("fuzz_settings_file", "xml", b"\0" + plistlib.dumps(entries))
put("fuzz_settings_file", "binary", b"\0" + plistlib.dumps(entries, fmt=plistlib.FMT_BINARY))
put("fuzz_settings_file", "old", b"\1" + plistlib.dumps({"Morvalinde VelkfaceSize": "0"}, fmt=plistlib.FMT_BINARY))
put("fuzz_settings_file", "value", b"\2" + plistlib.dumps(entries) + b"odd \t\r\n<&>\xc3\xa9 bytes")
put("fuzz_settings_json", "all", b"\x10" + b'{"Alpha1": 0.5, "Alpha2": 0.25, "Scale": 1, "Layer": 1}')
put("fuzz_settings_json", "fallback", b"\x05" + b'{"Alpha1": "x", "alpha1": 0.3}')
put("fuzz_discovery_reply", "reply", b'lutlogin\n{"lutlogin":"https:\\/\\/a.b\\/x","luticon":"https://a/i","modelupdate":5}')
PY

# The OpenCL runtime and the engine's singletons keep allocations until exit.
export ASAN_OPTIONS=detect_leaks=0
for target in "${targets[@]}"; do
  echo "== $target"
  binary=$(find "$out/tests" -name "$target" -type f -perm -u+x | head -n 1)
  "$binary" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -artifact_prefix="$out/$target-" \
    -print_final_stats=1 "$work/corpus/$target"
done
