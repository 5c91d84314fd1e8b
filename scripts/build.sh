#!/usr/bin/env bash
# Configures and builds into ./build (or $BUILD_DIR). Warnings are errors
# when CI is set.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
flags=()
[ -n "${CI:-}" ] && flags+=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
cmake -S . -B "$build" "${flags[@]}" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
