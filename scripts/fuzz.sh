#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (seconds, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
seconds="${1:-60}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -- -j"${ORVEL_JOBS}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r tests/fuzz/corpus/frame "$work/corpus"
echo "fuzz: frame decoder for ${seconds}s"
./build/fuzz/tests/fuzz/frame_fuzz -max_total_time="$seconds" -max_len=4096 \
  -print_final_stats=1 "$work/corpus" 2>"$work/log" || { tail -n 60 "$work/log"; exit 1; }
grep -E 'stat::number_of_executed_units|Done' "$work/log" | tail -n 2
