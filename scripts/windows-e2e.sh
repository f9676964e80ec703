#!/usr/bin/env bash
# End-to-end check of the Windows build: orvel.exe (build/windows) under wine as the remote of the
# Linux orvel-relay (build/dev, or ORVEL_BUILD_DIR) on loopback, driven by the real MCP client,
# plus the SSH bridge with the system OpenSSH client (tests/windows/e2e.test.mjs). Uses the wine
# prefix of scripts/windows-test.sh and keeps one wineserver up for the run.
set -euo pipefail
cd "$(dirname "$0")/.."
export ORVEL_BUILD_DIR=${ORVEL_BUILD_DIR:-$PWD/build/dev}
export ORVEL_WINDOWS_BUILD_DIR=${ORVEL_WINDOWS_BUILD_DIR:-$PWD/build/windows}
for f in "$ORVEL_WINDOWS_BUILD_DIR/apps/orvel/orvel.exe" "$ORVEL_BUILD_DIR/apps/orvel-relay/orvel-relay" \
  "$ORVEL_BUILD_DIR/apps/orvel/orvel"; do
  [ -f "$f" ] || { echo "windows-e2e: $f is not built" >&2; exit 1; }
done
[ -d tests/e2e/node_modules ] || (cd tests/e2e && npm ci --no-audit --no-fund)
export WINEPREFIX=$ORVEL_WINDOWS_BUILD_DIR/wineprefix WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 120 wineboot --init >/dev/null 2>&1
fi
wineserver -p &
trap 'wineserver -k 2>/dev/null || true' EXIT
sleep 1
timeout 600 node --test --test-timeout=300000 "$@" tests/windows/
