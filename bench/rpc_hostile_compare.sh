#!/bin/bash
# Runs two builds' engines in turn under the same attack on the request/reply server and prints,
# round by round, the honest client's waits beside them (rpc_hostile_bench of the second build
# for both, so that the attackers and the client library are the same). Each round starts each
# build's launcher headless on the default project (4 compute threads, its own port and secret),
# waits for it to run, measures and stops it.
#
#   bench/rpc_hostile_compare.sh BEFORE_BUILD AFTER_BUILD HOME [ROUNDS] [-- BENCH_OPTIONS...]
#
# HOME holds the synthetic brain (scripts/run.sh makes build/home); ROUNDS is 3 unless given;
# the bench options default to --hostile 200 --samples 300.
set -euo pipefail
# The attack's closed connections wait out their time in the kernel by the ten thousand (the
# server of a build that does not reset them leaves them too), which can leave the machine
# without a free port for other programs: where it may, the comparison runs in a network of its
# own (only its loopback), which takes them with it when it ends.
if [ -z "${BRENMOOR_COMPARE_OWN_NETWORK:-}" ] && unshare -n true 2>/dev/null; then
  export BRENMOOR_COMPARE_OWN_NETWORK=1
  exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
root=$(cd "$(dirname "$0")/.." && pwd)
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
home=$(cd "$3" && pwd)
shift 3
rounds=3
if [ $# -gt 0 ] && [ "$1" != "--" ]; then rounds=$1; shift; fi
[ "${1:-}" = "--" ] && shift
options=("$@")
[ ${#options[@]} -eq 0 ] && options=(--hostile 200 --samples 300)
bench=$after/bin/rpc_hostile_bench
work=$(mktemp -d "${TMPDIR:-/tmp}/brenmoor-rpc-compare.XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

run() {  # run <label> <build>
  local label=$1 build=$2
  local dir=$work/$label
  rm -rf "$dir"
  mkdir -p "$dir/secret"
  cp -r "$root/projects/default" "$dir/project"
  local port=""
  # A flood of short connections may have left this machine without a free port for a while.
  for _ in $(seq 1 120); do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' \
             2>/dev/null) && break
    sleep 1
  done
  [ -n "$port" ] || { echo "no free port" >&2; exit 1; }
  sed -i "s|<RpcPort>9107</RpcPort>|<RpcPort>$port</RpcPort><WorkerThreads>4</WorkerThreads>|" "$dir/project/BrenmoorConfig.xml"
  echo 1 > "$dir/project/tallowin.debug"  # the plain engine build, which every build tree has
  # Each build's own libraries (a copy of a build's bin and lib folders serves as well).
  (cd "$dir/project" && LD_LIBRARY_PATH=$build/lib BRENMOOR_RPC_SECRET=$dir/secret/rpc.secret \
     exec "$build/bin/Tallowin64" -noopengl -demo \
     -project Project.xml -homedir "$home" -stopbyframe 0 > "$dir/out.log" 2> "$dir/err.log" < /dev/null) &
  pid=$!
  for _ in $(seq 1 300); do
    grep -q "Achieved performance" "$dir/err.log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$dir/out.log" "$dir/err.log" >&2; echo "the $label engine ended" >&2; exit 1; }
    sleep 1
  done
  echo "== $label ($build), load $(cut -d' ' -f1-3 /proc/loadavg)"
  LD_LIBRARY_PATH=$after/lib BRENMOOR_RPC_SECRET=$dir/secret/rpc.secret "$bench" --port "$port" "${options[@]}" 2>&1 |
    grep -v "CVarnelRpcClient"
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

for round in $(seq 1 "$rounds"); do
  echo "=== round $round of $rounds"
  run before "$before"
  run after "$after"
done
