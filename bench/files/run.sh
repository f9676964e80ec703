#!/usr/bin/env bash
# read_file and write_file of a 10 MiB file through the tools, against cat and cp (and a
# durable copy with dd conv=fsync, since write_file flushes to stable storage) in the same run.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
flock /tmp/orvel-build.lock cmake --build build/dev --target bench_files -- -j"${ORVEL_JOBS}" >/dev/null
build/dev/bench/files/bench_files "$@"
