#!/usr/bin/env bash
# Builds and runs every test: the unit tests and the end-to-end suite, then
# the same under AddressSanitizer with UndefinedBehaviorSanitizer, the
# end-to-end suite under ThreadSanitizer, clang-tidy, and a short run of
# every fuzz target. `scripts/test.sh quick` runs the plain build's tests alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

stage() { printf '\n== %s\n' "$*"; }

# A test that skips passes for CTest: each stage's skipped tests, with why,
# from the output that CTest keeps of every test, are told at the end.
skips=$(mktemp)
# Told also when a stage fails and ends the script.
trap 'status=$?; [ "$status" -ne 0 ] && report_skips; rm -f "$skips"' EXIT
note_skips() {
  awk -v dir="$1" '
    /^[0-9]+\/[0-9]+ Testing: / { test = $3 }
    / \.\.\. skipped / {
      line = $0
      sub(/ \.\.\. skipped /, ": ", line)
      printf "skipped in %s, %s: %s\n", dir, test, line
    }
    /^\[  SKIPPED \] [^ ]+$/ { printf "skipped in %s: %s\n", dir, $4 }
  ' "$1/Testing/Temporary/LastTest.log" >>"$skips"
}
report_skips() {
  printf '\n== %d tests skipped\n' "$(wc -l <"$skips")"
  cat "$skips"
}
ctest_in() {
  local dir=$1
  shift
  local status=0
  ctest --test-dir "$dir" --output-on-failure "$@" || status=$?
  note_skips "$dir"
  return $status
}

stage "build and test"
BUILD_DIR=build scripts/build.sh -DBUILD_TESTING=ON
ctest_in build -j "$jobs"
if [ "${1:-}" = quick ]; then
  report_skips
  exit 0
fi

stage "AddressSanitizer and UndefinedBehaviorSanitizer: every test"
BUILD_DIR=build-asan scripts/build.sh -DQUERNFELD_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest_in build-asan -j "$jobs"

stage "ThreadSanitizer: the end-to-end suite"
BUILD_DIR=build-tsan scripts/build.sh -DQUERNFELD_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  ctest_in build-tsan -R e2e

stage "static checks"
scripts/tidy.sh

stage "fuzz targets, ${FUZZ_SECONDS:-20} s each"
scripts/fuzz.sh "${FUZZ_SECONDS:-20}"

report_skips
