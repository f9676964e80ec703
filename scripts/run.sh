#!/usr/bin/env bash
# Installs what is needed, builds everything, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
source scripts/env.sh

cmake --preset dev
cmake --build --preset dev -- -j"${ORVEL_JOBS}"
./build/dev/apps/orvel/orvel --help
