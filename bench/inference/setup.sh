#!/bin/sh
# The benchmark's reference side: PyTorch and NumPy from Debian, for Debian's
# own python3. Installed here only, never by the project's install script.
set -e
if /usr/bin/python3 -c 'import torch, numpy' 2>/dev/null; then
    exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends python3-torch python3-numpy
