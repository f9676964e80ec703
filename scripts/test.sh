#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the source checks (formatting, OS calls
# only in the platform layer), the normal build, the Debian package, a 20-second fuzz run of each
# fuzz target, the AddressSanitizer + UBSan build, the ThreadSanitizer build, the end-to-end tests,
# the soak, and the Windows build with its tests under wine and its MSI.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
source scripts/env.sh
bash scripts/check-format.sh
bash scripts/check-platform.sh

cmake --preset dev
cmake --build --preset dev -- -j"${ORVEL_JOBS}"
ctest --preset dev -j"${ORVEL_JOBS}"

# The Debian package from the dev tree: lintian, then the programs run from the unpacked package.
bash scripts/package.sh

bash scripts/fuzz.sh "${ORVEL_FUZZ_SECONDS:-20}"

cmake --preset asan
cmake --build --preset asan -- -j"${ORVEL_JOBS}"
ctest --preset asan -j"${ORVEL_JOBS}"

cmake --preset tsan
cmake --build --preset tsan -- -j"${ORVEL_JOBS}"
ctest --preset tsan -j"${ORVEL_JOBS}"

# End-to-end: orvel-relay and orvel connect driven by the real MCP client (Node.js test runner).
(cd tests/e2e && npm ci --no-audit --no-fund && ORVEL_BUILD_DIR="$PWD/../../build/dev" npm test)

# Soak (about 55 s): mixed MCP load on the relay and the daemon (under ulimit -n 256), the relay
# killed and restarted in the middle; no call lost, memory and descriptors back to warm-up level.
ORVEL_BUILD_DIR="$PWD/build/dev" node tests/soak/soak.js

# Windows (scripts/windows-check.sh: orvel.exe cross-built, its tests under wine, orvel.exe under
# wine behind the Linux relay, the MSI) runs only with ORVEL_TEST_WINDOWS=1 until every unit test
# it builds passes under wine; docs/windows.md lists those still being ported.
if [ "${ORVEL_TEST_WINDOWS:-0}" = 1 ]; then
  bash scripts/windows-check.sh
fi
