#!/bin/bash
# Installs the Debian packages that the build and the tests need. Quick when all are present.
# With --bench also the peer simulator that bench/side_by_side.py compares against.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git python3 binutils
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libnuma-dev
  libtinyxml2-dev
  libkissfft-dev
  lzma-dev
  libzmq3-dev
  python3-nibabel
  libxml2-utils
  qt6-base-dev qt6-tools-dev qt6-tools-dev-tools libqt6uitools6 libqt6opengl6-dev libxcb1-dev
  cimg-dev libopencv-dev libglfw3-dev libvpx-dev libglew-dev libwebm-dev
  libjpeg-dev libpng-dev zlib1g-dev libbz2-dev libboost-all-dev libfreetype-dev fonts-dejavu-core
  xvfb xauth libgl1-mesa-dri mesa-utils ffmpeg xdotool xclip libx11-dev libglu1-mesa-dev
  python3-numpy python3-scipy python3-zmq
)
if [[ "${1:-}" == "--bench" ]]; then
  PACKAGES+=(python3-brian)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
