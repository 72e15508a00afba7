#!/bin/sh
# The tract build of a network on the synthetic brain, with the real tracking library: a brain data
# set, its diffusion volume in the engine's frame, the two tract caches, then a dsibench run that
# must end with code 0 right after the tract statistics.
#   tract_run.sh <brain-synth> <fib-synth> <tract-cache> <circuit_tract_run> <work directory>
set -eu
synth=$1 fib=$2 cache=$3 run=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
cd "$work"
"$synth" brain --level 4 > synth.log
"$fib" brain/dsi.fib.bin --frame engine > fib.log
"$cache" brain DuzoZuvev > cache.log
# Both caches hold count and tracts (the first word of each is a tract count above 0).
for f in DuzoZuvev/bst.tracts DuzoZuvev/v1.tracts; do
    n=$(od -An -tu4 -N4 "$f" | tr -d ' ')
    [ "$n" -gt 0 ] || { echo "empty cache $f"; exit 1; }
done
status=0
"$run" . --tracts 10000 --threads 4 --dsibench > run.log 2>&1 || status=$?
tr '\r' '\n' < run.log | grep -E 'Viable|tracts:|Unable' || true
[ "$status" -eq 0 ] || { echo "dsibench run ended with $status"; exit 1; }
grep -q 'Viable white matter tracts: [1-9]' run.log || { echo "no viable tracts"; exit 1; }
grep -q 'ipsilateral cortical tracts' run.log || exit 1
grep -q 'thalamocortical tracts' run.log || exit 1
# dsibench ends the build right after the statistics.
if grep -q 'Visual tracts:' run.log; then echo "the run went on after the statistics"; exit 1; fi
# Without dsibench the build goes on to the visual tract lists.
"$run" . --tracts 2000 --threads 4 > full.log 2>&1
grep -q 'Visual tracts: [1-9][0-9]* same-side' full.log || { echo "no visual tracts"; exit 1; }
