#!/usr/bin/env bash
# Runs every benchmark. Each prints its figures next to a reference measured in the same run,
# as a ratio. Usage: bench/run.sh [name ...]   (names are the folders under bench/)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -- -j"${ORVEL_JOBS}"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for d in bench/*/; do [ -x "$d/run.sh" ] && names+=("$(basename "$d")"); done
fi
for n in "${names[@]}"; do
  echo "== bench $n"
  bash "bench/$n/run.sh"
done
