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

stage "build and test"
BUILD_DIR=build scripts/build.sh
ctest --test-dir build --output-on-failure -j "$jobs"
[ "${1:-}" = quick ] && exit 0

stage "AddressSanitizer and UndefinedBehaviorSanitizer: every test"
BUILD_DIR=build-asan scripts/build.sh -DQUERNFELD_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

stage "ThreadSanitizer: the end-to-end suite"
BUILD_DIR=build-tsan scripts/build.sh -DQUERNFELD_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -R e2e

stage "static checks"
scripts/tidy.sh

stage "fuzz targets, ${FUZZ_SECONDS:-20} s each"
scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
