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
