#!/usr/bin/env bash
# Runs every benchmark. Each prints its figures next to a reference measured in the same run,
# as a ratio, and appends its headline figures to the file named by ORVEL_BENCH_SUMMARY, one
# line each: "figure|value|reference|ratio|aim" (value and reference with their units). The
# run ends with all of them in one table.
# Usage: bench/run.sh [name ...]   (names are the folders under bench/)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -- -j"${ORVEL_JOBS}"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for d in bench/*/; do [ -x "$d/run.sh" ] && names+=("$(basename "$d")"); done
fi
ORVEL_BENCH_SUMMARY="$(mktemp /tmp/orvel-bench-summary-XXXXXX)"
export ORVEL_BENCH_SUMMARY
trap 'rm -f "$ORVEL_BENCH_SUMMARY"' EXIT
failed=()
for n in "${names[@]}"; do
  echo "== bench $n"
  bash "bench/$n/run.sh" || failed+=("$n")
done
echo
echo "== summary (each ratio against the reference measured in the same run)"
echo
echo "| figure | value | reference | ratio | aim |"
echo "|---|---|---|---|---|"
while IFS='|' read -r figure value reference ratio aim; do
  echo "| $figure | $value | $reference | $ratio | $aim |"
done <"$ORVEL_BENCH_SUMMARY"
if [ ${#failed[@]} -gt 0 ]; then
  echo
  echo "failed: ${failed[*]}"
  exit 1
fi
