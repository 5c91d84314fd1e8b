#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy, over every source file of
# the build; any finding fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TIDY_BUILD_DIR:-$root/build-tidy}
cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cd "$root"
git ls-files '*.cc' | grep -v '^fuzz/\|^bench/' |
  (xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>&1 || true) |
  (grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^[0-9]+ warnings? treated as errors' || true) \
  >"$build/tidy.log"
if [ -s "$build/tidy.log" ]; then
  cat "$build/tidy.log"
  echo "clang-tidy: findings above"
  exit 1
fi
echo "clang-tidy: clean"

# Clang's thread safety analysis over the files whose locks are
# annotated (util/thread_annotations.h): a member read without its lock,
# a function called without the lock it needs, or locks taken against
# their declared order (ACQUIRED_BEFORE, checked by the beta warnings),
# fails.
annotated=(display http log output task vidlark)
# The folders' files, and those at the top (the batch and main) alone.
git ls-files "${annotated[@]/%//*.cc}" ':(glob)*.cc' | grep -v '_test\.cc$' |
  (xargs -P "$(nproc)" -n 1 clang++ -std=c++20 -fsyntax-only \
    -Wthread-safety -Wthread-safety-beta -Werror \
    -I "$root" -DQUERNFELD_SERVICE_HOST='"host"' 2>&1 || true) >"$build/thread-safety.log"
if [ -s "$build/thread-safety.log" ]; then
  cat "$build/thread-safety.log"
  echo "thread safety analysis: findings above"
  exit 1
fi
echo "thread safety analysis: clean"
