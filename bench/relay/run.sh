#!/usr/bin/env bash
# Relay round trips: WSClient (and the real `orvel connect`, when it is built) against a bare
# Beast client measured in the same run. Usage: bench/relay/run.sh [--requests=N]
set -euo pipefail
cd "$(dirname "$0")/../.."
args=("$@")
if [ -x build/dev/apps/orvel/orvel ]; then args+=("--daemon=$PWD/build/dev/apps/orvel/orvel"); fi
exec build/dev/bench/relay/relay_bench "${args[@]}"
