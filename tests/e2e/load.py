"""A load run outside the test suite: N links against the fake service,
every file checked, with wall time and peak memory of the program.

    python3 tests/e2e/load.py --binary build/quernfeld --links 1000 --size 65536
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from fake_service import FakeService, sample_bytes  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/quernfeld")
    parser.add_argument("--links", type=int, default=1000)
    parser.add_argument("--size", type=int, default=64 << 10)
    parser.add_argument("--fail-every", type=int, default=0,
                        help="every n-th link names an unknown video")
    args = parser.parse_args()

    fake = FakeService()
    fake.start()
    body = sample_bytes("load", args.size)
    lines, failing = [], 0
    for i in range(args.links):
        vid = "load%07d" % i
        if args.fail_every and i % args.fail_every == 0:
            vid = "nope%07d" % i
            failing += 1
        else:
            fake.add_video(vid, "Load %d" % i, body=body)
        lines.append(vid)

    work = tempfile.mkdtemp(prefix="quernfeld_load_")
    try:
        with open(os.path.join(work, "dl.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["http_proxy"] = fake.proxy
        start = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-v", os.path.abspath(args.binary)], cwd=work,
                              env=env, capture_output=True, stdin=subprocess.DEVNULL)
        wall = time.monotonic() - start
        err = proc.stderr.decode("utf-8", "replace")
        rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
        cpu = sum(float(re.search(p + r": ([\d.]+)", err).group(1))
                  for p in ("User time \\(seconds\\)", "System time \\(seconds\\)"))
        out = os.path.join(work, "output")
        files = os.listdir(out) if os.path.isdir(out) else []
        want = hashlib.sha256(body).hexdigest()
        bad = [n for n in files
               if hashlib.sha256(open(os.path.join(out, n), "rb").read()).hexdigest() != want]
        failed = err.count("Failed to download ")
        ok = (proc.returncode == 0 and len(files) == args.links - failing and not bad
              and failed == failing)
        messages = {}
        for line in err.splitlines():
            m = re.match(r"^\S+ \S+ Message: (.*)$", line)
            if m and "Unknown video" not in m.group(1):
                text = re.sub(r"load\d+", "load*", m.group(1))
                messages[text] = messages.get(text, 0) + 1
        for text, n in sorted(messages.items()):
            print("  %d x %s" % (n, text))
        print("links=%d size=%d status=%d files=%d bad=%d failed_logged=%d (expected %d) "
              "wall=%.2fs cpu=%.2fs peak_rss=%.1fMiB %s"
              % (args.links, args.size, proc.returncode, len(files), len(bad), failed, failing,
                 wall, cpu, rss / 1024, "OK" if ok else "WRONG"))
        return 0 if ok else 1
    finally:
        shutil.rmtree(work, True)
        fake.stop()


if __name__ == "__main__":
    sys.exit(main())
