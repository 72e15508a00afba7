#!/bin/bash
# Sets up, builds and runs the main job: the default project's thalamocortical network, grown on the
# synthetic brain and run headless for 10 seconds of simulated time (10,000 steps of 1 ms), after
# which it stops by itself. Options after scripts/run.sh go to the launcher (Tallowin64 -h lists
# them; a later -stopbyframe wins, 0 runs until Ctrl+C).
#
#   scripts/run.sh                   the default project
#   scripts/run.sh --visual          the visual project (projects/visual): the same network with its
#                                    visual pathway, a retina watching a video of a drifting grating
#                                    and a moving bar, in lock-step with the simulation
#   scripts/run.sh --visual-camera   the visual project fed by the camera server instead, the retina
#                                    free-running (the server's synthetic camera unless GLIMMERD_CAMERA
#                                    names another)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
project=default
file=Project.xml
case "${1:-}" in
  --visual) project=visual; shift ;;
  --visual-camera) project=visual; file=Camera.xml; shift; export GLIMMERD_CAMERA=${GLIMMERD_CAMERA:-synthetic} ;;
esac
# What building and running need (the tests' tools come with scripts/test.sh).
scripts/setup.sh
scripts/build.sh build

# The home directory of the run: the synthetic brain data set and its tract caches, made when
# missing or older than the tools that make them.
home=$root/build/home
brain=$home/brain/manifest.json
if [ ! -f "$brain" ] || [ build/bin/brenmoor-brain-synth -nt "$brain" ]; then
  rm -rf "$home/brain"
  mkdir -p "$home"
  build/bin/brenmoor-brain-synth "$home/brain"
fi
if [ ! -f "$home/DuzoZuvev/v1.tracts" ] || [ "$brain" -nt "$home/DuzoZuvev/v1.tracts" ] ||
   [ build/bin/brenmoor-tract-cache -nt "$home/DuzoZuvev/v1.tracts" ]; then
  build/bin/brenmoor-tract-cache "$home/brain" "$home/DuzoZuvev"
fi

# The visual project's video, made when missing or older than its generator.
video=$home/stimulus/grating-and-bar.mkv
if [ "$project" = visual ] && { [ ! -f "$video" ] || [ build/bin/brenmoor-stimulus-video -nt "$video" ]; }; then
  mkdir -p "$home/stimulus"
  build/bin/brenmoor-stimulus-video "$video"
fi

# The project's files name each other relative to its folder.
cd "projects/$project"
exec "$root/build/bin/Tallowin64" -noopengl -demo -project "$file" -homedir "$home" -stopbyframe 10000 "$@"
