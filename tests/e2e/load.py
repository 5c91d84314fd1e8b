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
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from fake_service import FakeService, sample_bytes  # noqa: E402


class ThreadSampler(threading.Thread):
    """Reads the CPU time of each of the program's threads while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.seen = {}  # tid -> (name, seconds)
        self.done = threading.Event()
        self.tick = os.sysconf("SC_CLK_TCK")

    def run(self):
        while not self.done.wait(0.02):
            try:
                tids = os.listdir("/proc/%d/task" % self.pid)
            except OSError:
                return
            for tid in tids:
                try:
                    with open("/proc/%d/task/%s/stat" % (self.pid, tid)) as f:
                        stat = f.read()
                except OSError:
                    continue
                name = stat[stat.index("(") + 1:stat.rindex(")")]
                fields = stat[stat.rindex(")") + 2:].split()
                self.seen[tid] = (name, (int(fields[11]) + int(fields[12])) / self.tick)

    def stop(self):
        self.done.set()
        self.join()

    def cpu(self):
        out = {}
        for name, seconds in self.seen.values():
            out[name] = out.get(name, 0) + seconds
        return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/quernfeld")
    parser.add_argument("--links", type=int, default=1000)
    parser.add_argument("--size", type=int, default=64 << 10)
    parser.add_argument("--stdout-null", action="store_true",
                        help="send the drawings to /dev/null instead of a pipe")
    parser.add_argument("--piece", type=int, default=None, help="serve bodies in pieces")
    parser.add_argument("--delay", type=float, default=0.0, help="seconds between pieces")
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
            fake.add_video(vid, "Load %d" % i, body=body, piece=args.piece, delay=args.delay)
        lines.append(vid)

    work = tempfile.mkdtemp(prefix="quernfeld_load_")
    try:
        with open(os.path.join(work, "dl.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["http_proxy"] = fake.proxy
        start = time.monotonic()
        stdout = open(os.devnull, "wb") if args.stdout_null else subprocess.PIPE
        proc = subprocess.Popen([os.path.abspath(args.binary)], cwd=work, env=env,
                                stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        threads = ThreadSampler(proc.pid)
        threads.start()
        err_bytes = proc.stderr.read()
        if proc.stdout:
            proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - start
        threads.stop()
        err = err_bytes.decode("utf-8", "replace")
        rss = usage.ru_maxrss
        cpu = usage.ru_utime + usage.ru_stime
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
        print("cpu by thread: " + ", ".join("%s=%.2fs (%.1f%% of the run)" % (n, t, 100 * t / wall)
                                          for n, t in sorted(threads.cpu().items())))
        return 0 if ok else 1
    finally:
        shutil.rmtree(work, True)
        fake.stop()


if __name__ == "__main__":
    sys.exit(main())
