"""Builds of quernfeld side by side, and peers if asked, on one workload.

Same service, checks and measures as run.py; for trying a change against
the build before it:

    python3 bench/compare.py --links 10000 --size 65536 --cpus 0,1 \\
        /tmp/quernfeld.before build/quernfeld --peer "curl --parallel"

or on one of run.py's scenarios, its network included:

    python3 bench/compare.py --scenario S6 /tmp/quernfeld.before build/quernfeld

A binary may be a script that sets an environment and execs the program.
"""

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--links", type=int, default=1000)
    parser.add_argument("--size", type=int, default=65536)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cpus", default="")
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--peer", action="append", default=[])
    parser.add_argument("--scenario", default="",
                        help="take links, size and the network of one of run.py's scenarios")
    args = parser.parse_args()
    setup = {}
    if args.scenario:
        args.links, args.size, _, setup = run.scenario(args.scenario)
    entries = [(b, "quernfeld", b) for b in args.binaries] + [(p, p, "") for p in args.peer]
    results = run.measure("compare", entries, args.links, args.size, setup, args.runs,
                          args.cpus, args.settle)
    for name, _, _ in entries:
        rs = results[name]
        # Counted where links are dead (run.py's S12).
        connections = [r["connections"] for r in rs if r.get("connections") is not None]
        print("%-30s wall %.2f s  cpu %.2f s  rss %.0f MiB   walls %s%s" % (
            name, statistics.median(r["wall"] for r in rs),
            statistics.median(r["cpu"] for r in rs), max(r["rss"] for r in rs),
            " ".join("%.2f" % r["wall"] for r in rs),
            "   connections %s" % " ".join(map(str, connections)) if connections else ""))
    return 1 if any(r["problem"] for rs in results.values() for r in rs) else 0


if __name__ == "__main__":
    sys.exit(main())
