#!/usr/bin/env bash
# Runs a tray test program inside a private Xvfb display and a private session bus, with the fake
# StatusNotifierWatcher up before the test starts (Qt decides once per process whether a tray exists).
#   run-tray.sh WATCHER PROGRAM [ARGS...]
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
    here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
    exec "$here/with-xvfb.sh" dbus-run-session -- "$0" --inner "$@"
fi
shift
watcher=$1
shift

coproc WATCHER { exec "$watcher"; }
watcher_pid=$WATCHER_PID
line=""
if ! read -r -t 10 line <&"${WATCHER[0]}" || [[ "$line" != ready* ]]; then
    echo "run-tray: watcher did not start" >&2
    kill "$watcher_pid" 2>/dev/null || true
    exit 1
fi

set +e
env -u XDG_CURRENT_DESKTOP QT_QPA_PLATFORM=xcb "$@"
rc=$?
set -e
kill "$watcher_pid" 2>/dev/null || true
wait "$watcher_pid" 2>/dev/null || true
exit "$rc"
