#!/usr/bin/env bash
# MCP tools/call of read_file through orvel-relay (16 in flight) against the relay-link round
# trip in the same run. Usage: bench/relayserver/run.sh   (ORVEL_BENCH_CALLS sets the count)
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ ! -d tests/e2e/node_modules ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund >/dev/null)
fi
exec node bench/relayserver/mcp_bench.js
