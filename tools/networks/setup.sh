#!/usr/bin/env bash
# Installs what the model tool needs from Debian: PyTorch, NumPy, OpenCV (with its
# Haar cascades), scikit-image and matplotlib's sample data (the two portraits).
# The project's own install script leaves these out: building and testing never
# needs them, only training the networks and the quality report do. Run as root.
set -euo pipefail
packages=(python3 python3-torch python3-numpy python3-opencv opencv-data python3-skimage python-matplotlib-data)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages, installing them needs root: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
