#!/usr/bin/env bash
# Runs a GL test program inside a private Xvfb display with Mesa's llvmpipe (two raster threads).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/with-xvfb.sh" env QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 LP_NUM_THREADS=2 "$@"
