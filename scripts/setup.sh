#!/bin/bash
# Installs the Debian packages that building and running need. Quick when all are present.
#   scripts/setup.sh            what building and running the programs need (scripts/run.sh)
#   scripts/setup.sh --tests    also the tests' tools: GoogleTest and Google Benchmark, clang and its
#                               sanitizer and fuzzer run-time libraries, the virtual X server and the
#                               tools that drive it, ffmpeg, and the Python readers the tests compare
#                               with (scripts/test.sh)
#   scripts/setup.sh --bench    also Google Benchmark and the peer simulator that bench/side_by_side.py
#                               compares against
#   scripts/setup.sh --list ... prints the packages of the other options and installs nothing
# README.md says what the first two pull in on a new Debian machine: scripts/package_footprint.py
# asks apt's solver.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config binutils
  libnuma-dev
  libtinyxml2-dev
  libkissfft-dev
  lzma-dev
  libzmq3-dev
  qt6-base-dev qt6-tools-dev libqt6opengl6-dev libxcb1-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-videoio-dev libglfw3-dev libvpx-dev libglew-dev
  libjpeg-dev libpng-dev zlib1g-dev libbz2-dev libboost-program-options-dev libfreetype-dev fonts-dejavu-core
  libgl1-mesa-dri libx11-dev libglu1-mesa-dev
)
TEST_PACKAGES=(
  python3 libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3-nibabel python3-numpy python3-scipy python3-zmq
  libxml2-utils libwebm-dev ffmpeg
  xvfb xauth xdotool xclip
)
list=false
for option in "$@"; do
  case "$option" in
    --tests) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
    --bench) PACKAGES+=(libbenchmark-dev python3-brian) ;;
    --list) list=true ;;
    *) echo "setup.sh: unknown option $option (--tests, --bench, --list)" >&2; exit 2 ;;
  esac
done
if $list; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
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
