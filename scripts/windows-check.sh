#!/usr/bin/env bash
# The Windows build and its checks, run after the Linux build (the end-to-end check drives
# orvel.exe under wine behind build/dev's orvel-relay).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

# orvel.exe cross-built with mingw-w64 against libraries built from Debian's source
# packages (cached outside the tree: a cold run about 10-12 min, a warm one seconds), its tests
# under wine, orvel.exe under wine behind the Linux relay (MCP calls and the SSH bridge), and the
# per-user MSI checked with msiinfo and installed under wine.
bash scripts/install-deps-windows.sh
# Nothing else runs by now, so the dependency build may use every job.
ORVEL_WIN_DEPS_JOBS="${ORVEL_WIN_DEPS_JOBS:-${ORVEL_JOBS}}" nice -n 19 bash scripts/windows-deps.sh
cmake --preset windows
cmake --build --preset windows -- -j"${ORVEL_JOBS}"
bash scripts/windows-test.sh
bash scripts/windows-e2e.sh
bash scripts/windows-msi.sh
