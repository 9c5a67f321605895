#!/bin/sh
# The benchmark's own tools, for Debian's python3: NumPy and OpenCV make the
# photo and read the result. Installed here only, never by the project's
# install script. The sample portrait comes with the project's dependencies.
set -e
if /usr/bin/python3 -c 'import cv2, numpy' 2>/dev/null && \
   [ -f /usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg ]; then
    exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    python3-numpy python3-opencv python-matplotlib-data
