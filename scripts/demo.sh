#!/usr/bin/env bash
# The program at work without the network: installs what is missing, builds,
# starts the sample video service on 127.0.0.1, and runs quernfeld in a
# fresh directory on a list of three sample videos and one link that fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

work=$(mktemp -d)
python3 -u "$root/tests/e2e/fake_service.py" --demo >"$work/port" &
service=$!
trap 'kill $service 2>/dev/null' EXIT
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
http_proxy="http://127.0.0.1:$port" "$root/build/quernfeld" || status=$?
echo "== exit status $status; ./output:"
ls -l output
