#!/bin/sh
# Runs an OpenGL test program on a virtual X server with Mesa's software renderer:
#   xvfb_run.sh <screen WxHxD> <program> [arguments]
# Listing the tests needs no display. Without xvfb-run the test is skipped (exit code 77).
screen="$1"
shift
case " $* " in
*" --gtest_list_tests "*) exec "$@" ;;
esac
if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "xvfb-run is not installed: the OpenGL test is skipped (install the xvfb package to run it)"
    exit 77
fi
# Mesa's software renderer, whatever the machine offers.
LIBGL_ALWAYS_SOFTWARE=1
export LIBGL_ALWAYS_SOFTWARE
# -noreset: the server must not restart when a test closes its last connection.
exec xvfb-run -a -s "-screen 0 $screen -nolisten tcp -noreset" "$@"
