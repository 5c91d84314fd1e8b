#!/usr/bin/env bash
# Installs the peers, nginx and matplotlib when missing, builds, and runs the
# benchmark, bench/run.py; results files and charts go to doc/bench/.
#   scripts/bench.sh               every scenario (S8 too) on 2 cores
#                                  (taskset -c 0,1), then on all cores:
#                                  doc/bench/2-cores.json, doc/bench/N-cores.json
#                                  (N the cores online), then the charts; the
#                                  2-core set takes about 50 minutes
#   scripts/bench.sh --set 2 [OPTIONS]    only the set on 2 cores, then the charts
#   scripts/bench.sh --set all [OPTIONS]  only the set on all cores, then the charts
#   scripts/bench.sh --plot        only redraws doc/bench/*.svg from the results
#                                  files there (no install, no build)
#   scripts/bench.sh OPTIONS       bench/run.py with those options, tables only,
#                                  e.g. --cpus 0,1 --scenarios S2 --runs 5
# OPTIONS after --set go to bench/run.py too (--runs 5). BENCH_NOTES, when
# set, is written into the results files as their "notes": what else the
# machine ran meanwhile, say.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Debian's python3-matplotlib is installed for the system's interpreter,
# ahead of any other python3 on the PATH.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
out=doc/bench

plot() {
  local sets=()
  for f in "$out"/*-cores.json; do [ -e "$f" ] && sets+=("$f"); done
  if [ ${#sets[@]} -eq 0 ]; then
    echo "no results files in $out" >&2
    return 1
  fi
  "$py" bench/run.py --plot "${sets[@]}" --out "$out"
}

if [ "${1:-}" = --plot ]; then
  plot
  exit
fi

"$root/scripts/install-deps.sh" --test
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

sets=(2 all)
if [ "${1:-}" = --set ]; then
  sets=("${2:?--set takes 2 or all}")
  shift 2
elif [ $# -gt 0 ]; then
  exec "$py" bench/run.py "$@"
fi

mkdir -p "$out"
status=0
for which in "${sets[@]}"; do
  case $which in
    2) where=(--cpus "0,1") name=2-cores ;;
    # nproc would count only the CPUs this shell may run on.
    all) where=() name=$(getconf _NPROCESSORS_ONLN)-cores ;;
    *) echo "--set takes 2 or all, not $which" >&2; exit 2 ;;
  esac
  # A run with a wrong result still has its figures drawn; the status tells.
  "$py" bench/run.py --scenarios all "${where[@]}" --json "$out/$name.json" \
    --notes "${BENCH_NOTES:-}" "$@" || status=$?
done
plot
exit $status
