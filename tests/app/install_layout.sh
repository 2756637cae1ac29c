#!/usr/bin/env bash
# Installs the build tree into a private prefix and checks what the desktop needs: the program, the
# launcher entry with the full program path (valid for desktop-file-validate), the icon and the
# uninstaller (without Qt).
#   install_layout.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > "$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"
fail() { echo "install_layout: $*" >&2; exit 1; }
[ -x "$prefix/bin/tarnwick" ] || fail "bin/tarnwick missing"
[ -x "$prefix/libexec/tarnwick/tarnwick-ctl" ] || fail "libexec/tarnwick/tarnwick-ctl missing"
[ -x "$prefix/libexec/tarnwick/tarnwick-uninstall" ] || fail "libexec/tarnwick/tarnwick-uninstall missing"
qt_needed=$(readelf -d "$prefix/libexec/tarnwick/tarnwick-uninstall" | grep -c 'Qt' || true)
[ "$qt_needed" = 0 ] || fail "tarnwick-uninstall links Qt"
entry="$prefix/share/applications/com.dovrekzo.Tarnwick.desktop"
[ -f "$entry" ] || fail "desktop entry missing"
grep -qx "Exec=$prefix/bin/tarnwick" "$entry" || fail "Exec is not the installed program: $(grep '^Exec=' "$entry")"
grep -qx "Icon=com.dovrekzo.Tarnwick" "$entry" || fail "Icon line missing"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
[ -f "$prefix/share/icons/hicolor/scalable/apps/com.dovrekzo.Tarnwick.svg" ] || fail "icon missing"
[ -f "$prefix/share/tarnwick/testsites.json" ] || fail "testsites.json missing"
[ -f "$prefix/share/tarnwick/icons/statusbar-vpn.svg" ] || fail "tray images missing"
echo "install_layout: ok"
