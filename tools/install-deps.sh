#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent and quick when everything is already there. Run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  ocl-icd-opencl-dev opencl-c-headers opencl-clhpp-headers pocl-opencl-icd clinfo
  libfreeimage-dev liblcms2-dev libpng-dev libtiff-dev libjpeg-dev
  nlohmann-json3-dev libcurl4-openssl-dev liblodepng-dev
  libplist-dev
  libimgui-dev libglfw3-dev libgl-dev libgtk-3-dev fonts-quicksand xvfb xdotool
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev libc++-14-dev libc++abi-14-dev
  python-matplotlib-data
  libxml2-utils openssl python3 xdg-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
