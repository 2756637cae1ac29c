#!/usr/bin/env bash
# Runs a program inside a private Xvfb display and returns its exit code. Xvfb picks a free display
# number itself (-displayfd), so runs sharing a machine never race for one as `xvfb-run -a` can; the
# server is stopped and its folder removed afterwards, whatever the program does.
#   with-xvfb.sh PROGRAM [ARGS...]
set -euo pipefail

dir=$(mktemp -d "${TMPDIR:-/tmp}/twk-xvfb.XXXXXX")
xvfb_pid=""
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
    3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb_pid=$!

display=""
if ! read -r -t 30 display <"$dir/display" || ! [[ "$display" =~ ^[0-9]+$ ]]; then
    echo "with-xvfb: Xvfb did not start; its output:" >&2
    cat "$dir/xvfb.log" >&2 || true
    exit 1
fi

set +e
DISPLAY=":$display" XAUTHORITY=/dev/null "$@"
rc=$?
set -e
if [ "$rc" -ne 0 ] && ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "with-xvfb: Xvfb on :$display ended during the run; its output:" >&2
    cat "$dir/xvfb.log" >&2 || true
fi
exit "$rc"
