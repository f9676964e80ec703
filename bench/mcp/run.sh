#!/usr/bin/env bash
# orvel's MCP faces against the MCP servers people use today, driven by the official SDK
# client in one run. Usage: bench/mcp/run.sh   (ORVEL_BENCH_SCALE=0.2 for a quick run)
set -euo pipefail
cd "$(dirname "$0")/../.."
# The peers come from the npm registry at pinned versions; their install scripts (a browser
# download among them) are not needed to serve MCP.
if [ ! -d bench/mcp/node_modules ]; then
  (cd bench/mcp && npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
fi
if [ ! -d tests/e2e/node_modules ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund >/dev/null)
fi
exec node bench/mcp/mcp_bench.js
