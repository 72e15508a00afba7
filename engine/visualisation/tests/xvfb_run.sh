#!/bin/sh
# Runs an OpenGL test program on a virtual X server of its own with Mesa's software renderer:
#   xvfb_run.sh <screen WxHxD> <program> [arguments]
# Listing the tests needs no display. Without Xvfb the test is skipped (exit code 77).
screen="$1"
shift
case " $* " in
*" --gtest_list_tests "*) exec "$@" ;;
esac
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "Xvfb is not installed: the OpenGL test is skipped (install the xvfb package to run it)"
    exit 77
fi
# Mesa's software renderer, whatever the machine offers.
LIBGL_ALWAYS_SOFTWARE=1
export LIBGL_ALWAYS_SOFTWARE
# -noreset: the server must not restart when a test closes its last connection.
exec /bin/bash "$(dirname "$0")/../../../testsupport/x_display.sh" "-screen 0 $screen -noreset" "$@"
