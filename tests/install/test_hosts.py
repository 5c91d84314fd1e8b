"""scripts/hosts.sh over three sshd on loopback, each host a directory of
its own, against the fake video service."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from fake_service import FakeService, sample_bytes  # noqa: E402
from sshd_hosts import Hosts  # noqa: E402

BINARY = os.path.abspath(os.environ.get("QUERNFELD_BINARY", "build/quernfeld"))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "hosts.sh")
ENTRY = re.compile(r"^(?:\[(host\d)\] )?(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*)$")
MISSING = [p for p in ("sshd", "ssh", "ssh-keygen", "parallel", "rsync")
           if not shutil.which(p) and not os.path.exists("/usr/sbin/" + p)]


@unittest.skipIf(MISSING, "needs %s (scripts/install-deps.sh installs them)" % ", ".join(MISSING))
class HostsTest(unittest.TestCase):
    GOOD = 260
    UNKNOWN = ["gone%07d" % i for i in range(12)]
    INVALID = ["bad%d" % i for i in range(6)]
    AGAIN = ["vid%08d" % i for i in range(5, 11)]

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quernfeld_hosts_")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.fake = FakeService()
        self.bodies = {}
        for i in range(self.GOOD):
            vid = "vid%08d" % i
            self.bodies["Video %d.mp4" % i] = body = sample_bytes(vid, 1000 + 97 * i)
            self.fake.add_video(vid, "Video %d" % i, body=body)
        self.fake.start()
        self.addCleanup(self.fake.stop)
        self.hosts = Hosts(self.root, 3, os.path.dirname(BINARY))
        self.addCleanup(self.hosts.stop_all)
        self.hosts.start()
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.work)
        lines = ["vid%08d" % i for i in range(self.GOOD)] + self.UNKNOWN + self.INVALID
        lines = lines[::3] + lines[1::3] + lines[2::3]
        # Videos again, with white space around them: the trimmed text
        # picks the host, so both copies land on one, which fetches the
        # video once. Six, so that chance cannot pass the test.
        lines += [""] + [space + vid + space[::-1] for space, vid in zip(
            [" ", "\t ", "\u3000", "\u00a0 ", "  \t", "\u2003"], self.AGAIN)]
        with open(os.path.join(self.work, "dl.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.join(self.work, "logins"), "w") as f:
            f.write("# three hosts on loopback\n\n")
            f.write("".join(self.hosts.login(n) + "\n" for n in self.hosts.names))

    def run_script(self):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["http_proxy"] = self.fake.proxy
        run = subprocess.run([SCRIPT, "logins"], cwd=self.work, env=env, capture_output=True,
                             encoding="utf-8", timeout=240)
        entries = []  # (host or None, time, message)
        for line in run.stderr.splitlines():
            m = ENTRY.match(line)
            self.assertTrue(m, "a line of the merged log without its host or time: %r" % line)
            entries.append(m.groups())
        # One log, ordered by time.
        times = [e[1] for e in entries]
        self.assertEqual(times, sorted(times))
        return run, entries

    def outputs(self):
        out = os.path.join(self.work, "output")
        got = {}
        for name in os.listdir(out):
            with open(os.path.join(out, name), "rb") as f:
                got[name] = f.read()
        return got

    def failures(self, entries):
        return sorted((h, m[len("Failed to download "):]) for h, _, m in entries
                      if h and m.startswith("Failed to download "))

    def test_every_line_once_and_a_stopped_host_written_for_a_rerun(self):
        run, entries = self.run_script()
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])
        self.assertEqual(self.outputs(), self.bodies)
        failed = self.failures(entries)
        self.assertEqual(sorted(link for _, link in failed),
                         sorted(self.UNKNOWN + self.INVALID + self.AGAIN))
        # A repeated video failed on the host that has its first copy.
        for vid in self.AGAIN:
            found = {h for h, _, m in entries if m == "Found video id: '%s'" % vid}
            self.assertEqual(len(found), 1, vid)
            self.assertIn((found.pop(), vid), failed)
        # Every host had a share, and its working directory is gone.
        self.assertEqual({h for h, _, _ in entries if h}, set(self.hosts.names))
        for name in self.hosts.names:
            left = [os.path.join(d, f) for d, _, fs in os.walk(self.hosts.home(name)) for f in fs]
            self.assertEqual(left, [])
        self.assertFalse(os.path.exists(os.path.join(self.work, "rerun.txt")))

        with open(os.path.join(self.work, "quernfeld-hosts", "host2", "dl.txt"),
                  encoding="utf-8") as f:
            share = f.read()
        shutil.rmtree(os.path.join(self.work, "output"))
        self.hosts.stop("host2")
        run, entries = self.run_script()
        self.assertEqual(run.returncode, 2, run.stderr[-3000:])
        self.assertTrue(any(h is None and m.startswith("host2: failed (exit status 255")
                            for h, _, m in entries), run.stderr[-3000:])
        # The same split as before: host2's share, whole, in list order.
        with open(os.path.join(self.work, "rerun.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), share)
        lost = {"Video %d.mp4" % int(line[3:]) for line in share.split() if line.startswith("vid")}
        self.assertTrue(lost)
        self.assertEqual(self.outputs(),
                         {k: v for k, v in self.bodies.items() if k not in lost})
        self.assertNotIn("host2", {h for h, _, _ in entries})


if __name__ == "__main__":
    unittest.main()
