#!/usr/bin/env bash
# `orvel connect`: process start to handshake sent, and resident memory after start and after
# many small tool calls. Usage: bench/daemon/run.sh [CALLS]   (default 100000)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
flock /tmp/orvel-build.lock cmake --build build/dev --target daemon_bench -- -j"${ORVEL_JOBS}" >/dev/null
build/dev/bench/daemon/daemon_bench "$@"
