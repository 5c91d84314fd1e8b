"""End-to-end tests of the engine under small open-file limits: transfers
wait for a descriptor instead of failing, and a limit too small to work
with ends the program at once, saying what it needs."""

import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fake_service import sample_bytes  # noqa: E402
from test_e2e import E2ETest  # noqa: E402


class LimitTest(E2ETest):
    def test_a_list_completes_under_small_limits(self):
        # 40 leaves one connection to each of four threads on 15 CPUs; 100
        # feeds 14 threads, which take the work from the first four once
        # the large bodies at the head of the list have announced their
        # lengths, while those four still hold their larger shares. The
        # streams are paced, so that the threads, idle, would take more
        # transfers at once than the descriptors allow.
        content, expected = self.add_large_then_small("lim", 200, 3 << 19, small_piece=4_000,
                                                      delay=0.02)
        for limit in (40, 100):
            with self.subTest(limit=limit):
                run = self.run_list(content, max_files=limit, timeout=120)
                self.assertEqual(run.status, 0, run.entries[-5:])
                failed = [e for e in run.entries if e.startswith(("Failed", "Message"))]
                self.assertFalse(failed, failed[:6])
                self.assertFiles(run.outputs(), expected)

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 6,
                     "needs 6 CPUs, on which the work spreads from the first threads to all")
    def test_an_idle_thread_gives_up_its_share_when_the_work_spreads(self):
        # A first thread with nothing to do when the work spreads must still
        # give back the connections of its larger share: the threads that
        # start then have none otherwise, and the links dealt to them wait
        # for good. The list comes through a pipe, so that the spread comes
        # while that thread idles.
        for i in range(4):
            self.fake.add_video("larg%07d" % i, "Large %d" % i,
                                body=sample_bytes("L%d" % i, 1_500_000), piece=65536, delay=0.08)
        for i in range(10):
            self.fake.add_video("tiny%07d" % i, "Tiny %d" % i, body=b"t" * 1000)
        workdir = tempfile.mkdtemp(prefix="quernfeld_e2e_")
        self.addCleanup(shutil.rmtree, workdir, True)
        fifo = os.path.join(workdir, "dl.txt")
        os.mkfifo(fifo)
        proc, _ = self.start_list(None, workdir=workdir, max_files=100)
        self.addCleanup(proc.kill)
        with open(fifo, "w") as lines:
            for batch in ("larg0000000\nlarg0000001\nlarg0000002\ntiny0000000\n",
                          "larg0000003\n", "".join("tiny%07d\n" % i for i in range(1, 10))):
                lines.write(batch)
                lines.flush()
                time.sleep(0.5)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err[-2000:])
        self.assertNotIn(b"Failed to download", err)
        self.assertEqual(len(os.listdir(os.path.join(workdir, "output"))), 14)

    def test_too_small_a_limit_ends_at_start(self):
        self.fake.add_video("lim00000001", "Never", body=b"x" * 1000)
        run = self.run_list("lim00000001\n", max_files=20)
        self.assertEqual(run.status, 1)
        self.assertEqual(run.entries, [
            "the open-file limit (RLIMIT_NOFILE) is 20; quernfeld needs at least 22"])
        self.assertFiles(run.outputs(), None)
        self.assertEqual(self.fake.seen(), [])


if __name__ == "__main__":
    unittest.main()
