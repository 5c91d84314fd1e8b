#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 60)
# on a copy of its seed corpus in fuzz/corpus. A crash leaves its input in
# the work directory and makes the script fail; a run without one removes
# the directory, unless it was given as FUZZ_WORK_DIR.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(form video_id video_info list_reader output_path label)

build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DQUERNFELD_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CI:+-DCMAKE_COMPILE_WARNING_AS_ERROR=ON} >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzzer}" >/dev/null

work=${FUZZ_WORK_DIR:-}
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap '[ $status -eq 0 ] && rm -rf "$work"' EXIT
fi
status=0
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus"
  cp "$root/fuzz/corpus/$t/"* "$work/$t/corpus/"
  # The code under test logs to standard error; -close_fd_mask=2 keeps that
  # out of libFuzzer's own report.
  if (cd "$work/$t" && "$build/${t}_fuzzer" -max_total_time="$seconds" -close_fd_mask=2 \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 corpus >log 2>&1); then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t/log" | grep -o '[0-9]*$')
    echo "fuzz $t: ${seconds}s, ${runs:-?} executions, no crash"
  else
    status=1
    echo "fuzz $t: FAILED; inputs and log in $work/$t"
    tail -20 "$work/$t/log"
    for crash in "$work/$t"/crash-* "$work/$t"/timeout-* "$work/$t"/oom-*; do
      [ -e "$crash" ] && "$build/${t}_fuzzer" "$crash" 2>&1 | tail -30
    done
  fi
done
exit $status
