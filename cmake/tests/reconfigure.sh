#!/bin/bash
# Configures the source tree twice into a scratch build folder and fails when the second configure
# changes any compile command: a change there rebuilds every file it touches, so each run of
# scripts/run.sh (which configures before it builds) would rebuild a large part of the tree.
#   reconfigure.sh <source folder> <cmake>
set -euo pipefail
source=$1
cmake=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
configure() {
  "$cmake" -S "$source" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBRENMOOR_ALL_ISA=OFF >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log"; echo "FAIL: the configure failed"; exit 1; }
}
configure
cp "$scratch/build/compile_commands.json" "$scratch/first.json"
configure
if ! cmp -s "$scratch/first.json" "$scratch/build/compile_commands.json"; then
  diff "$scratch/first.json" "$scratch/build/compile_commands.json" | head -20
  echo "FAIL: the second configure changed the compile commands"
  exit 1
fi
echo "The second configure left all $(grep -c '"file"' "$scratch/first.json") compile commands as they were."
