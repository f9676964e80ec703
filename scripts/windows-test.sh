#!/usr/bin/env bash
# Runs the Windows build's tests (cmake --preset windows, then a build) under wine: a prefix of
# its own inside the build tree, no display, and one wineserver kept up for the whole run so
# each test program starts in well under a second instead of several. Arguments go to ctest
# (for example -R core_test).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/windows
[ -d "$build" ] || { echo "windows-test: no $build (cmake --preset windows first)" >&2; exit 1; }
export WINEPREFIX=$PWD/$build/wineprefix WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1
fi
# Stays in the foreground when it is the only server: in the background, then, until -k.
wineserver -p &
trap 'wineserver -k 2>/dev/null || true' EXIT
sleep 1
# The first program in a fresh server starts wine's own services (services.exe, winedevice,
# rpcss, ...), which keep its standard error for the rest of the run: were that a test, ctest
# would wait on its output pipe until the time limit. Start them here, on /dev/null.
wine cmd /c exit >/dev/null 2>&1 </dev/null || true
ctest --preset windows "$@"
