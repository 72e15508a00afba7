#!/bin/bash
# Installs the Debian packages that the build and the tests need. Quick when all are present.
# With --bench also the peer simulator that bench/side_by_side.py compares against.
set -euo pipefail
cd "$(dirname "$0")/.."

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
  libopencv-core-dev libopencv-imgproc-dev libopencv-videoio-dev libglfw3-dev libvpx-dev libglew-dev libwebm-dev
  libjpeg-dev libpng-dev zlib1g-dev libbz2-dev libboost-program-options-dev libfreetype-dev fonts-dejavu-core
  xvfb xauth libgl1-mesa-dri ffmpeg xdotool libx11-dev libglu1-mesa-dev
  python3-numpy python3-scipy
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

# CImg is a single header, but Debian's cimg-dev depends on the whole of OpenCV: take the header
# from Debian's own package file into the build tree (retina/CMakeLists.txt looks there).
cimg=build/deps/cimg
if [ ! -f "$cimg/include/CImg.h" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  chown _apt "$tmp" 2>/dev/null || true  # apt fetches as its own user where it can
  if ! (cd "$tmp" && apt-get download -q cimg-dev); then
    apt-get update -q
    (cd "$tmp" && apt-get download -q cimg-dev)
  fi
  dpkg-deb --fsys-tarfile "$tmp"/cimg-dev_*.deb |
    tar -x -C "$tmp" ./usr/include/CImg.h ./usr/share/doc/cimg-dev/copyright
  rm -rf "$cimg"
  mkdir -p "$cimg/include"
  mv "$tmp/usr/include/CImg.h" "$cimg/include/"
  mv "$tmp/usr/share/doc/cimg-dev/copyright" "$cimg/"
  dpkg-deb -f "$tmp"/cimg-dev_*.deb Version > "$cimg/VERSION"
  echo "CImg $(cat "$cimg/VERSION") unpacked into $cimg"
fi
