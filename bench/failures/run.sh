#!/usr/bin/env bash
# velk on many photos that do not open, as a run over a folder of damaged or
# foreign files meets them: every photo fails, and each failure adds a line
# to the engine's error text and an error toast, which velk reads back to
# tell each photo's own reason. Runs each build in turn (ROUNDS rounds, the
# order swapped every round) in one folder of N such files and prints each
# run's wall and processor time; compare builds within a round.
#
#     bench/failures/run.sh N ROUNDS BUILD [BUILD...]
#
# A BUILD is a build folder (its bin/velk and MorvalindeVelk.plugin).
#
# Measured on the shared machine, 12000 photos, main's build against the
# error text bounded to 16 KB and the toast list dropping its old toasts 500
# at a time: at load average 12, 7.7 to 7.9 s against 4.2 to 4.3 s; at 9 to
# 14, 12.8 s (5.2 to 5.8 s user) against 7.6 to 8.5 s (2.5 to 3.0 s user).
# 3000 photos: 1.8 and 1.7 s, then 2.9 s both. main's time grew faster than
# the number of photos; the bounded one grows with it.
set -euo pipefail
count=${1:?N}
rounds=${2:?ROUNDS}
shift 2
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
for i in $(seq 1 "$count"); do
    echo "not an image" > "$folder/f$i.png"
done
builds=("$@")
cd "$folder"
for round in $(seq 1 "$rounds"); do
    order=("${builds[@]}")
    if (( round % 2 == 0 )); then
        order=()
        for (( i=${#builds[@]}-1; i>=0; i-- )); do order+=("${builds[i]}"); done
    fi
    for build in "${order[@]}"; do
        /usr/bin/time -f "round $round $build: %e s wall, %U s user, %S s system" \
            "$build/bin/velk" --bundle "$build/MorvalindeVelk.plugin/Contents/Linux/MorvalindeVelk.so" \
            f*.png 2>&1 >/dev/null | tail -1 || true  # every photo fails: velk exits 3
    done
done
