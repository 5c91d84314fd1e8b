#!/usr/bin/env bash
# Builds, then runs every test: the unit tests and the end-to-end suite
# against the fake video service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$(nproc)"
