#!/usr/bin/env bash
# The program at work without the network: installs what is missing, builds
# the program alone, starts the sample video service on 127.0.0.1, and runs
# quernfeld in a fresh directory on a list of three sample videos and one
# link that fails. The directory is removed at the end unless --keep is
# given. The status is the program's.
#   scripts/demo.sh [--keep]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
keep=
case "${1:-}" in
  "") ;;
  --keep) keep=1 ;;
  *)
    echo "usage: $0 [--keep]" >&2
    exit 2
    ;;
esac
"$root/scripts/install-deps.sh"

work=$(mktemp -d)
service=
cleanup() {
  # The sample service may have ended already: a failed kill must not stop
  # the clean-up under set -e.
  if [ -n "$service" ]; then kill "$service" 2>/dev/null || true; fi
  if [ -n "$keep" ]; then echo "== kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# A build directory (BUILD_DIR, relative to the checkout as for
# scripts/build.sh) that exists already is used as it is; a new one gets
# the program without the tests. Only the program is built, its compiler
# lines kept out of sight unless the build fails.
build=${BUILD_DIR:-build}
[[ $build = /* ]] || build=$root/$build
echo "== building $build/quernfeld"
if ! {
  { [ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF ${CI:+-DCMAKE_COMPILE_WARNING_AS_ERROR=ON}; } &&
    cmake --build "$build" -j "$(nproc)" --target quernfeld
} >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  exit 1
fi

python3 -u "$root/tests/e2e/fake_service.py" --demo >"$work/port" &
service=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

cd "$work"
cat >dl.txt <<'LIST'
dQ4sampleA1
http://www.vidlark.example/watch?v=dQ4sampleB2&t=42s
  http://www.vidlark.example/embed/dQ4sampleC3
http://www.vidlark.example/watch?v=gone0000000
LIST
echo "== $work/dl.txt"
cat dl.txt
echo "== quernfeld"
status=0
http_proxy="http://127.0.0.1:$port" "$build/quernfeld" || status=$?
echo "== exit status $status; ./output:"
ls -l output
exit $status
