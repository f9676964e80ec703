#!/usr/bin/env bash
# Fails when operating-system code escapes the platform layer:
#  - a file under src/ or apps/ outside src/platform/posix/ and src/platform/windows/ includes a
#    POSIX-only header (test files, test_support.h and anything under a tests/ or bench/ folder
#    may, as may a `*_test_support.h`; mingw's C runtime has some of them too);
#  - a preprocessor condition outside src/platform/ tests _WIN32 or __linux__.
# Lists each offending line as FILE:LINE: TEXT and exits 1; exits 0 when the tree is clean.
set -euo pipefail
cd "$(dirname "$0")/.."

posix_headers='unistd|fcntl|signal|spawn|pty|termios|dirent|poll|pwd|grp'
include_re="^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"](($posix_headers)\\.h|(sys|netinet|arpa)/[^>\"]*)[>\"]"
platform_macro_re='^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif|elifdef|elifndef)([^[:alnum:]_].*)?[^[:alnum:]_](_WIN32|__linux__)([^[:alnum:]_]|$)'

# Tracked and new files, not the ignored build trees.
sources() {
  git ls-files --cached --others --exclude-standard -- "$@" |
    grep -E '\.(h|hh|hpp|hxx|c|cc|cpp|cxx|ipp|inl)$' || true
}

# Prints FILE:LINE: TEXT for each line of the given files matching an extended regex, with
# backslash-continued directives joined first so a condition split over lines is still seen.
matching_lines() {
  local re="$1"
  shift
  [ "$#" -gt 0 ] || return 0
  awk -v re="$re" '
    FNR == 1 { joined = ""; start = 0 }
    {
      line = $0
      if (joined == "") start = FNR
      if (sub(/\\$/, "", line)) { joined = joined line " "; next }
      joined = joined line
      if (joined ~ re) printf "%s:%d: %s\n", FILENAME, start, joined
      joined = ""
    }' "$@"
}

mapfile -t header_files < <(sources src apps |
  grep -Ev '^src/platform/(posix|windows)/|_test\.cpp$|(^|/|_)test_support\.h$|(^|/)(tests|bench)/')
mapfile -t macro_files < <(sources src apps tests bench | grep -Ev '^src/platform/')

bad=0
if out=$(matching_lines "$include_re" "${header_files[@]}") && [ -n "$out" ]; then
  echo "POSIX-only headers outside src/platform/posix (use or add a platform facility):"
  echo "$out"
  bad=1
fi
if out=$(matching_lines "$platform_macro_re" "${macro_files[@]}") && [ -n "$out" ]; then
  echo "platform conditions outside src/platform (put the difference behind a platform header):"
  echo "$out"
  bad=1
fi
exit "$bad"
