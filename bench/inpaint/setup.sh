#!/usr/bin/env bash
# Installs OpenCV from Debian for the inpainting benchmark only; the project's
# own build and tests never need it. Run as root (or through sudo).
set -euo pipefail
if dpkg-query -W -f='${Status}' libopencv-dev 2>/dev/null | grep -q 'install ok installed'; then
  exit 0
fi
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends libopencv-dev
