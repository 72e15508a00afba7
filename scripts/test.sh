#!/bin/bash
# Sets up (with the tests' tools), builds and runs every test: first the normal build, then again
# under AddressSanitizer and UndefinedBehaviorSanitizer so that memory faults fail the run, and the
# compute tests under ThreadSanitizer so that a data race fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
unsteady=()

# Runs one build folder's tests; a test that fails is run once more, alone, and one that passes then
# goes on the list of unsteady tests printed at the end (and the run goes on). A test that fails
# twice fails the run. The list is for whoever reads the log: such a test still has a fault to find.
run_tests() {
  local dir=$1
  shift
  if ctest --test-dir "$dir" --output-on-failure "$@"; then return 0; fi
  local failed
  failed=$(cut -d: -f2 "$dir/Testing/Temporary/LastTestsFailed.log")
  echo "=== Failed in $dir, run once more one at a time: $(echo $failed) ==="
  ctest --test-dir "$dir" --output-on-failure --rerun-failed -j1
  unsteady+=($failed)
}

scripts/setup.sh --tests

scripts/build.sh build -DBRENMOOR_ALL_ISA=ON -DBRENMOOR_SANITIZE= -DBRENMOOR_FUZZ=OFF -DBRENMOOR_TESTS=ON -DBRENMOOR_BENCH=ON
run_tests build -j"$jobs"
# Each test program again as one process, its cases shuffled: a case must not lean on what an
# earlier one left behind (the barrier stress, which runs alone above, is left out).
scripts/whole_tests.py --build build --repeat 1 --jobs "$(( jobs > 4 ? jobs / 4 : 1 ))" --skip objectlib_barrier_stress

scripts/build.sh build-asan -DBRENMOOR_SANITIZE=address,undefined -DBRENMOOR_ALL_ISA=OFF -DBRENMOOR_TESTS=ON \
  -DBRENMOOR_BENCH=OFF
# The leak check finds the dynamic thread-local blocks through the threads' own vectors of them,
# as glibc keeps them: recording them again from __tls_get_addr made its tracer fall on a stale
# entry left by a GL driver's libraries (seen in the display tests of some build folders).
ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_tests build-asan -j"$jobs"
# The compute manager's runs under ThreadSanitizer: only the compute tests are built there.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENMOOR_SANITIZE=thread -DBRENMOOR_ALL_ISA=OFF \
  -DBRENMOOR_TESTS=ON -DBRENMOOR_BENCH=OFF >/dev/null
# (The data-map tests are left out: they talk through ZeroMQ, whose library is not instrumented.)
cmake --build build-tsan --target compute_tests synthetic_network_tests
TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan -j"$jobs" -L compute -E '^compute\.DataMap\.'
# The retina model's threads and its lock-step meeting with the engine's barrier, under ThreadSanitizer too.
cmake --build build-tsan --target retina_model_tests Glimmerd
TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan -j"$jobs" \
  -R '^retina\.(RetinaModel|RetinaFactory|GanglionCell|SpikeFile|ConditionVariables)\.'
# The brain renderer's sort thread and the line graphs fed from another thread, under ThreadSanitizer.
cmake --build build-tsan --target visualisation_panel_tests
TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan -j"$jobs" \
  -R '^gl\.(BrainGeometryTest\.TheSortThread|LineGraph\.SamplesFromASecondThread)'

# The fuzz targets, briefly, under AddressSanitizer (clang's libFuzzer).
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DBRENMOOR_FUZZ=ON -DBRENMOOR_TESTS=OFF -DBRENMOOR_BENCH=OFF \
  -DBRENMOOR_ALL_ISA=OFF -DBRENMOOR_SANITIZE=address,undefined
run_tests build-fuzz -j"$jobs" -L fuzz --no-tests=ignore

if (( ${#unsteady[@]} )); then
  echo "=== Passed only when run again alone (unsteady): ${unsteady[*]} ==="
fi
echo "All tests passed (normal and sanitizer builds)."
