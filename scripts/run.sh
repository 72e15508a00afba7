#!/bin/bash
# Sets up, builds and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
# A headless simulation of the default network: the reference synthetic network, 5,000 steps.
exec build/bin/network_bench --steps 5000 "$@"
