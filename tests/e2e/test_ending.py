"""How a run ends on each signal that would end a process, at each moment
of a download's life: what the log says, the status, and what ./output
holds. The moments that last only a system call are widened with strace."""

import os
import signal
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fake_service import sample_bytes  # noqa: E402
from test_e2e import files_being_written  # noqa: E402
from test_landing import LANDING, SHORT, LONG, LandingTest, Traced, why_no_strace  # noqa: E402
from test_streams import SHELL, UNPAUSED  # noqa: E402

# Every signal whose default ends a process without a fault.
ENDING = [signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2,
          signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGPWR, signal.SIGXCPU,
          signal.SIGIO] + [signal.SIGSTKFLT] * hasattr(signal, "SIGSTKFLT")
# What strace holds, for how many seconds.
HOLD = 1


class SignalTest(LandingTest):
    def setUp(self):
        super().setUp()
        reason = why_no_strace()
        if reason:
            self.skipTest(reason)

    def start_held(self, vid, title, size, wrapper=SHELL):
        """A run of one video that stops halfway until self.gate is set,
        once it is writing its file; the process and its directory."""
        body = sample_bytes(vid, size)
        self.held(vid, title, body)
        proc, workdir = self.start_list(vid + "\n", env=UNPAUSED, wrapper=wrapper)
        self.addCleanup(proc.kill)
        self.wait_writing(proc.pid, workdir)
        return proc, workdir, body

    def assertNames(self, workdir, names):
        self.assertEqual(sorted(os.listdir(os.path.join(workdir, "output"))), sorted(names))

    def test_each_signal_at_each_moment(self):
        # Each row: the signal; the moment it comes:
        #   "mid-body": one download halfway through its body;
        #   "mid-landing": one download inside the call that gives its file
        #     the final name, another halfway through its body;
        #   "after the last landing": the last download's file has landed,
        #     and the run is removing the part file an earlier run left;
        # the names ./output then holds, and the status (None: the run
        # ends by itself, with status 0).
        rows = []
        for sig in ENDING:
            rows.append((sig, "mid-body", ["Clip.mp4.part"], sig))
            rows.append((sig, "mid-landing", ["Clip.mp4", "Other.mp4.part"], sig))
            rows.append((sig, "after the last landing", ["Clip.mp4"], None))
        for i, (sig, moment, names, status) in enumerate(rows):
            with self.subTest("%s %s" % (sig.name, moment)):
                vid, other = "sigA%07d" % i, "sigB%07d" % i
                streams = {"Clip.mp4": sample_bytes(vid, SHORT)}
                if moment == "mid-body":
                    proc, workdir, streams["Clip.mp4"] = self.start_held(vid, "Clip", LONG)
                    os.kill(proc.pid, sig)
                elif moment == "mid-landing":
                    # The other download is short too, written without a
                    # name: it makes no landing call until the interruption.
                    streams["Other.mp4"] = sample_bytes(other, SHORT)
                    self.held(other, "Other", streams["Other.mp4"])
                    self.fake.add_video(vid, "Clip", body=streams["Clip.mp4"])
                    traced = Traced(self, other + "\n" + vid + "\n", LANDING, HOLD,
                                    path="./output/Clip.mp4")
                    proc, workdir = traced.proc, traced.dir
                    self.assertTrue(traced.entered(1), "the landing never came")
                    # The other one halfway, its first half in its file.
                    out = os.path.join(workdir, "output")
                    deadline = time.monotonic() + 10
                    while not any(0 < size < SHORT
                                  for size in files_being_written(traced.pid, out)):
                        self.assertLess(time.monotonic(), deadline, "the other never got going")
                        time.sleep(0.002)
                    os.kill(traced.pid, sig)
                else:
                    self.fake.add_video(vid, "Clip", body=streams["Clip.mp4"])
                    workdir = self.earlier_part(streams["Clip.mp4"])
                    traced = Traced(self, vid + "\n", ("unlink", "unlinkat"), HOLD,
                                    workdir=workdir, path="./output/Clip.mp4.part")
                    proc = traced.proc
                    self.assertTrue(traced.entered(1), "the part file was never removed")
                    os.kill(traced.pid, sig)
                run = self.finish(proc, workdir)
                self.assertEnded(run, status)
                if status:
                    self.assertIn("Interrupted: 1 download did not finish", run.entries)
                self.assertNames(workdir, names)
                self.assertOutput(workdir, streams, [run], whole=[n for n in names
                                                                  if n in streams])

    def test_a_second_signal_waits_until_the_parts_are_named(self):
        # The first signal is held on its way out of the call that waited
        # for it, and the second comes then, as a closed terminal's second
        # SIGHUP does. Let in before the answer to the first, it killed the
        # run at once: the bytes stayed under a name only the program knows.
        for i, sig in enumerate((signal.SIGHUP, signal.SIGTERM)):
            with self.subTest(sig.name):
                vid = "sigC%07d" % i
                body = sample_bytes(vid, LONG)
                self.held(vid, "Clip", body)
                traced = Traced(self, vid + "\n", ("rt_sigtimedwait",), HOLD, on_exit=True)
                out = os.path.join(traced.dir, "output")
                deadline = time.monotonic() + 10
                while not any(size > 0 for size in files_being_written(traced.pid, out)):
                    self.assertLess(time.monotonic(), deadline, "the download never got going")
                    time.sleep(0.002)
                os.kill(traced.pid, sig)
                self.assertTrue(traced.entered(1), "the signal was never taken")
                os.kill(traced.pid, sig)
                run = self.finish(traced.proc, traced.dir)
                # Of the second signal, before the entry could be written.
                self.assertEqual(run.status, -sig, run.stderr[-1500:])
                self.assertNames(traced.dir, ["Clip.mp4.part"])
                self.assertOutput(traced.dir, {"Clip.mp4": body}, [run], whole=[])

    def test_a_signal_while_a_part_file_is_taken_back(self):
        # A rerun takes the part file that an earlier one left by renaming
        # it onto a working name; held on its way back from that call, the
        # download is making its file when the signal comes. The
        # interruption waits for it, and the file goes back under the part
        # name: with the earlier bytes, or with the new ones of the first
        # half when its write took the file's lock first. Never under the
        # working name, and never empty.
        vid = "sigT0000001"
        body = sample_bytes(vid, LONG)
        self.fake.add_video(vid, "Clip", body=body, piece=LONG // 2, delay=10)
        workdir = self.earlier_part(body)
        part = os.path.join(workdir, "output", "Clip.mp4.part")
        with open(part, "rb") as f:
            earlier = f.read()
        traced = Traced(self, vid + "\n", LANDING, HOLD, workdir=workdir, on_exit=True,
                        path="./output/Clip.mp4.part")
        self.assertTrue(traced.entered(1), "the part file was never taken")
        os.kill(traced.pid, signal.SIGINT)
        run = self.finish(traced.proc, workdir)
        self.assertEnded(run, signal.SIGINT)
        self.assertIn("Interrupted: 1 download did not finish", run.entries)
        self.assertNames(workdir, ["Clip.mp4.part"])
        with open(part, "rb") as f:
            kept = f.read()
        self.assertTrue(kept == earlier or (kept and body.startswith(kept)),
                        "%d bytes, neither the earlier ones nor a prefix" % len(kept))

    def earlier_part(self, body):
        """A directory whose ./output holds what an earlier run kept of
        `body` under the part name."""
        workdir = tempfile.mkdtemp(prefix="quernfeld_e2e_")
        self.addCleanup(shutil.rmtree, workdir, True)
        os.mkdir(os.path.join(workdir, "output"))
        with open(os.path.join(workdir, "output", "Clip.mp4.part"), "wb") as f:
            f.write(body[:SHORT // 3])
        return workdir

    def test_signals_that_do_not_end_the_run_or_end_it_at_once(self):
        # Each row: the signal, how the binary is started, and how the run
        # then ends: "ignored" (the signal changes nothing, and the run ends
        # by itself once the body comes), "at once" (the signal's own
        # default, with no entry and nothing kept of a body written without
        # a name).
        no_core = (shutil.which("sh"), "-c", 'ulimit -c 0 && exec "$0"')
        rows = [
            ("SIGHUP under nohup", signal.SIGHUP, SHELL + (shutil.which("nohup"),), "ignored"),
            ("SIGQUIT", signal.SIGQUIT, SHELL + no_core, "at once"),
        ]
        for i, (name, sig, wrapper, how) in enumerate(rows):
            with self.subTest(name):
                vid = "sigC%07d" % i
                proc, workdir, body = self.start_held(vid, "Clip", SHORT, wrapper=wrapper)
                os.kill(proc.pid, sig)
                if how == "ignored":
                    time.sleep(0.3)
                    self.assertIsNone(proc.poll(), "ended by %s" % sig.name)
                self.gate.set()
                run = self.finish(proc, workdir)
                if how == "ignored":
                    self.assertEnded(run)
                    self.assertNames(workdir, ["Clip.mp4"])
                    self.assertOutput(workdir, {"Clip.mp4": body}, [run], whole=["Clip.mp4"])
                else:
                    self.assertEqual(run.status, -sig)
                    self.assertEqual([e for e in run.entries if e.startswith(("Interrupted",
                                                                              "All"))], [])
                    self.assertNames(workdir, [])

    def test_a_write_past_the_file_size_limit_fails_that_download(self):
        # 64 blocks of 512 bytes (dash) or 1,024 (bash): the long body
        # goes past it, the short one does not.
        limited = (shutil.which("sh"), "-c", 'ulimit -f 64 && exec "$0"')
        big, small = "sigD0000000", "sigD0000001"
        bodies = {"Big.mp4": sample_bytes(big, LONG), "Small.mp4": sample_bytes(small, 10_000)}
        self.fake.add_video(big, "Big", body=bodies["Big.mp4"])
        self.fake.add_video(small, "Small", body=bodies["Small.mp4"])
        run = self.run_list(big + "\n" + small + "\n", env=UNPAUSED, wrapper=SHELL + limited,
                            timeout=30)
        self.assertEnded(run)
        failed = run.entries.index("Failed to download " + big)
        self.assertEqual(run.entries[failed + 1],
                         "Message: write ./output/Big.mp4.part: file too large")
        self.assertEqual(len([e for e in run.entries if e.startswith("Failed")]), 1)
        self.assertNames(run.dir, ["Big.mp4.part", "Small.mp4"])
        self.assertOutput(run.dir, bodies, [run], whole=["Small.mp4"])


if __name__ == "__main__":
    unittest.main()
