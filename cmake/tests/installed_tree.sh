#!/bin/bash
# The installed tree runs on its own: installs the build into a folder of the test's own, moves it
# (the tree may live anywhere), makes a small brain data set with the installed tools, runs the
# installed launcher headless on the installed default project made small, checks that every function
# the installed headers declare is exported, and builds and runs a program of the test's own against
# the installed package (it sets no language standard) while a simulation answers its requests.
#     installed_tree.sh <build dir> <consumer source dir> <version> <cmake>
set -euo pipefail
build=$1
consumer_src=$2
version=$3
cmake=$4
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/brenmoor-installed.XXXXXX")
launcher_pid=""
cleanup() {
  if [ -n "$launcher_pid" ]; then kill -KILL "$launcher_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expect_in() {  # expect_in <file> <text>
  grep -qF -- "$2" "$1" || { echo "--- $1:" >&2; cat "$1" >&2; fail "\"$2\" is not in $(basename "$1")"; }
}
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
# The request/reply secret of this test alone: the engine makes it, the consumer reads it.
export BRENMOOR_RPC_SECRET=$work/rpc.secret

# 1. The tree, installed and moved.
"$cmake" --install "$build" --prefix "$work/staging" > "$work/install.log" || { cat "$work/install.log"; fail "install"; }
mv "$work/staging" "$work/tree"
tree=$work/tree
for f in bin/Tallowin64 bin/Glimmerd bin/neurontoggle bin/neuronprobe bin/brenmoor-brain-synth bin/brenmoor-fib-synth \
         bin/brenmoor-tract-cache bin/brenmoor-stimulus-video lib/libBrenmoor64.so lib/libBrenmoor64Display.so lib/libVarnelcore64.so lib/libOptiloom64.so \
         lib/libBrenmoorTractoLib64.so lib/libKilnworks64.so include/BrenmoorVersion.h include/varnel/VarnelRpc.h \
         lib/cmake/Brenmoor/BrenmoorConfig.cmake lib/cmake/Brenmoor/BrenmoorConfigVersion.cmake \
         lib/cmake/Brenmoor/BrenmoorTargets.cmake share/Brenmoor/projects/default/Project.xml \
         share/Brenmoor/resources/dialogs/103.ui; do
  [ -e "$tree/$f" ] || fail "the installed tree has no $f"
done
# Only the headers of what the library exports: not those of the system's own parts.
for f in include/varnel/ThreadBarrier.h include/varnel/VarnelLog.h include/varnel/CpuLevel.h include/varnel/RpcSecret.h; do
  [ ! -e "$tree/$f" ] || fail "the installed tree has $f, which declares what the library does not export"
done
# Every program and library finds the others beside it, and nothing of the build tree.
for f in "$tree"/bin/* "$tree"/lib/*.so; do
  runpath=$(readelf -d "$f" | grep -E '\((RUNPATH|RPATH)\)' || true)
  [[ "$runpath" == *'[$ORIGIN/../lib]'* ]] || fail "$f: run path is \"$runpath\""
  [[ "$runpath" != *"$build"* ]] || fail "$f: run path names the build tree"
done
# Every installed program starts from the moved tree (its libraries resolve) and tells the version.
for f in "$tree"/bin/*; do
  out=$("$f" --version) || fail "$f --version ended with $?"
  [ "$out" = "$(basename "$f") (Brenmoor) $version" ] || fail "$(basename "$f") --version says \"$out\""
done

# 2. The data set, made by the installed tools: a coarse brain, its fibre volume and tract caches.
home=$work/home
mkdir -p "$home"
"$tree/bin/brenmoor-brain-synth" "$home/brain" --level 4 > "$work/synth.log"
"$tree/bin/brenmoor-fib-synth" "$home/brain/dsi.fib.bin" --frame engine >> "$work/synth.log"
"$tree/bin/brenmoor-tract-cache" "$home/brain" "$home/DuzoZuvev" >> "$work/synth.log"
# The visual project's stimulus clip, short.
mkdir -p "$home/stimulus"
"$tree/bin/brenmoor-stimulus-video" "$home/stimulus/grating-and-bar.mkv" --seconds 0.2 >> "$work/synth.log"
[ -s "$home/stimulus/grating-and-bar.mkv" ] || fail "the installed stimulus maker wrote no clip"

# 3. The installed default project, small, with a free port for its request/reply server; run from
# its own folder (its files name each other relative to it) on the plain engine build.
project=$work/project
cp -r "$tree/share/Brenmoor/projects/default" "$project"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
grep -q '<NumNeurons>32768</NumNeurons>' "$project/Project.xml" || fail "the project's cell count is not where expected"
grep -q '<RpcPort>9107</RpcPort>' "$project/BrenmoorConfig.xml" || fail "the project's port is not where expected"
sed -i 's|<NumNeurons>32768</NumNeurons>|<NumNeurons>4096</NumNeurons>|' "$project/Project.xml"
sed -i "s|<RpcPort>9107</RpcPort>|<RpcPort>$port</RpcPort>|" "$project/BrenmoorConfig.xml"
echo 1 > "$project/tallowin.debug"
launch() {
  (cd "$project" && exec "$tree/bin/Tallowin64" -noopengl -demo -project Project.xml -homedir "$home" "$@")
}

# 3a. A few steps, then it stops by itself.
code=0
launch -stopbyframe 200 > "$work/run.out" 2> "$work/run.err" < /dev/null || code=$?
[ "$code" = 0 ] || { cat "$work/run.out" "$work/run.err" >&2; fail "the installed launcher ended with $code"; }
expect_in "$work/run.out" "LoadLibrary(libBrenmoor64.so)"
expect_in "$work/run.out" "Created simulation with 4096 neurons and "
expect_in "$work/run.out" "Stopping the simulation at step 200."
expect_in "$work/run.out" "Simulation stopped. All resources are released."

# 4. The package. Every function and variable its headers declare, the library exports (read from
# clang's syntax tree of the headers); a version it does not have is refused; the one it has gives
# the targets, which bring the language standard their headers need.
python3 "$here/installed_headers.py" "$tree/include" "$tree/lib/libVarnelcore64.so" > "$work/headers.log" 2>&1 ||
  { cat "$work/headers.log" >&2; fail "the installed headers declare what the library does not export"; }
if "$cmake" -S "$consumer_src" -B "$work/refused" -G Ninja -DCMAKE_PREFIX_PATH="$tree" \
     -DBRENMOOR_WANTED_VERSION=99.0 > "$work/refused.log" 2>&1; then
  fail "find_package(Brenmoor 99.0) was satisfied by $version"
fi
expect_in "$work/refused.log" "compatible with requested version \"99.0\""
expect_in "$work/refused.log" "version: $version"
"$cmake" -S "$consumer_src" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$tree" \
  -DBRENMOOR_WANTED_VERSION="$version" > "$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "configure"; }
"$cmake" --build "$work/consumer" >> "$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "build"; }
grep -qE -- '-std=(gnu|c)\+\+20' "$work/consumer/build.ninja" ||
  fail "the package's targets did not bring C++20 to the consumer's compile"

# 5. The consumer against a running simulation: the launcher runs until it is asked to end. Its
# output files exist before it starts, so that their reader never looks for a missing file.
: > "$work/serve.out"
: > "$work/serve.err"
(cd "$project" && exec "$tree/bin/Tallowin64" -noopengl -demo -project Project.xml -homedir "$home" -stopbyframe 0) \
  > "$work/serve.out" 2> "$work/serve.err" < /dev/null &
launcher_pid=$!
# Waits for the line, or for the launcher to end. The reader of the output ends at its next line
# after the match, so only the match decides.
set +o pipefail
if ! timeout 150 tail -n +1 --pid="$launcher_pid" -f "$work/serve.out" | grep -q -m1 -F "Simulation started."; then
  cat "$work/serve.out" "$work/serve.err" >&2 || true
  fail "the simulation did not start"
fi
set -o pipefail
"$work/consumer/brenmoor_consumer" "$port" > "$work/consumer.out" ||
  { cat "$work/consumer.out" "$work/serve.out" >&2; fail "the consumer failed"; }
expect_in "$work/consumer.out" "consumer of Brenmoor $version: blob of 4096 bytes aligned to 64; ping answered; simulation state 1 (1 through the client);"
expect_in "$work/consumer.out" "4 neurons mapped and refreshed"
# The running launcher's libraries are the installed tree's.
maps=$(grep -E 'lib(Brenmoor64|Varnelcore64)[^/]*\.so' "/proc/$launcher_pid/maps" | awk '{print $6}' | sort -u)
[ -n "$maps" ] || fail "the launcher has no engine library mapped"
for m in $maps; do
  [[ "$m" == "$tree/lib/"* ]] || fail "the launcher loaded $m from outside the installed tree"
done
# A termination request stops it as Ctrl+C does (a background job of a script ignores Ctrl+C).
kill -TERM "$launcher_pid"
code=0
wait "$launcher_pid" || code=$?
launcher_pid=""
[ "$code" = 0 ] || { cat "$work/serve.out" "$work/serve.err" >&2; fail "asked to end, the launcher ended with $code"; }
expect_in "$work/serve.out" "Simulation stopped. All resources are released."
cat "$work/consumer.out"
echo "the installed tree runs"
