#!/bin/bash
# A program on a virtual X server of its own, as "xvfb-run -a" gives one:
#
#     x_display.sh "SERVER ARGUMENTS" PROGRAM [ARGUMENTS]
#
# The server picks its display number itself (-displayfd) under its own lock and names it only once
# it listens. "xvfb-run -a" picks the number from the lock files it sees before its server starts,
# and ctest's resource lock only keeps the tests of one ctest run apart: servers started side by side
# by other runs on the machine could take the number in between, and the program then found no
# display it could open ("could not connect to display" within seconds of its start).
set -u
server_args=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/brenmoor-x.XXXXXX") || exit 1
server=
clean_up() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null
        wait "$server" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap clean_up EXIT
trap 'exit 143' TERM INT HUP

# The server takes every cookie of its file whatever display it names: the number is not known yet.
cookie=$(mcookie)
touch "$dir/server" "$dir/client"
xauth -q -f "$dir/server" add :0 . "$cookie" || exit 1
mkfifo "$dir/number" || exit 1
# shellcheck disable=SC2086  # the server's arguments are words
Xvfb -displayfd 3 -auth "$dir/server" -nolisten tcp $server_args 3>"$dir/number" >"$dir/server.log" 2>&1 &
server=$!
number=
read -r number <"$dir/number"
if [ -z "$number" ]; then
    echo "x_display.sh: the virtual X server did not start:" >&2
    tail -n 4 "$dir/server.log" >&2
    exit 1
fi
export DISPLAY=":$number" XAUTHORITY="$dir/client"
xauth -q add "$DISPLAY" . "$cookie" || exit 1
"$@"
status=$?
# For the one who looks into a failure: whether the display was still there, and what it said.
if [ "$status" -ne 0 ]; then
    if kill -0 "$server" 2>/dev/null; then state="still running"; else state="gone"; fi
    echo "x_display.sh: the program ended with $status; the X server of $DISPLAY is $state; its output:" >&2
    tail -n 20 "$dir/server.log" >&2
fi
exit "$status"
