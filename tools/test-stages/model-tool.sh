#!/usr/bin/env bash
# Runs the model tool's own checks (the network definitions, their export to
# the engine's model stream, the synthetic training material, the face-size
# targets) with Debian's Python, after installing what the tool needs.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -eq 0 ]; then bash tools/networks/setup.sh; else sudo bash tools/networks/setup.sh; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The checks never touch the real home or the shared temporary folder.
HOME="$work" TMPDIR="$work" /usr/bin/python3 -m unittest discover -s tools/networks -p "test_*.py"
