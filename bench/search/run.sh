#!/usr/bin/env bash
# grep_files (both back-ends) against raw ripgrep, on /usr/include and on a copy of it.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=build/dev/bench/search/grep_bench
"$bin" /usr/include 3
copy="$(mktemp -d)"
trap 'rm -rf "$copy"' EXIT
cp -r /usr/include "$copy/include"
echo "  (copy: $(du -sh "$copy/include" | cut -f1), freshly written files)"
"$bin" "$copy/include" 3
