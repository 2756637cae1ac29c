#!/usr/bin/env bash
# Runs a GL test program inside a private Xvfb display with Mesa's llvmpipe (two raster threads).
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    env QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 LP_NUM_THREADS=2 "$@"
