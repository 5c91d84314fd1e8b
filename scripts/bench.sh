#!/usr/bin/env bash
# Installs the peers and nginx when missing, builds, and runs the benchmark:
#   scripts/bench.sh [bench/run.py options]   e.g. --cpus 0,1 --scenarios S2
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
missing=()
for p in nginx-light aria2 wget curl time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing packages; run: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi
"$root/scripts/build.sh"
cd "$root"
exec python3 bench/run.py "$@"
