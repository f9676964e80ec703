#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
# SECONDS per target (default ${ORVEL_FUZZ_SECONDS:-20}); no TARGET runs them all. Each target
# starts from its seed corpus in tests/fuzz/corpus/<name> (the target name without "_fuzz").
# A crash keeps its input under build/fuzz/crashes/; add it to the corpus with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
seconds="${1:-${ORVEL_FUZZ_SECONDS:-20}}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(frame_fuzz json_fuzz ripgrep_fuzz glob_fuzz path_fuzz skill_fuzz relay_fuzz)
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -- -j"${ORVEL_JOBS}" "${targets[@]}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
crashes="$PWD/build/fuzz/crashes"
mkdir -p "$crashes"
for target in "${targets[@]}"; do
  name="${target%_fuzz}"
  mkdir -p "$work/$name"
  cp -r "tests/fuzz/corpus/$name/." "$work/$name/"
  echo "fuzz: $target for ${seconds}s"
  if ! ./build/fuzz/tests/fuzz/"$target" -max_total_time="$seconds" -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$crashes/$name-" "$work/$name" \
      2>"$work/$name.log"; then
    tail -n 60 "$work/$name.log"
    exit 1
  fi
  grep -E 'stat::number_of_executed_units|Done' "$work/$name.log" | tail -n 2
done
