#!/usr/bin/env bash
# MCP tools/call of read_file through node B of a two-node relay (NATS to node A, which holds
# the remote's link) against the same calls on node A alone, in the same run.
# Usage: bench/relaycluster/run.sh   (ORVEL_BENCH_CALLS sets the count)
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v nats-server >/dev/null 2>&1 && [ ! -x /usr/sbin/nats-server ]; then
  echo "relaycluster: skipped, nats-server is not installed"
  exit 0
fi
if [ ! -d tests/e2e/node_modules ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund >/dev/null)
fi
exec node bench/relaycluster/cluster_bench.js
