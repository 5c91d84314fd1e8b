"""The standard streams as the program may find them: closed at start, a
standard output that nobody reads, and a terminal whose user interrupts the
run (as a person sees it: a pseudo-terminal fed to pyte, as in
test_terminal.py)."""

import fcntl
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fake_service import sample_bytes  # noqa: E402
from test_e2e import E2ETest, Run, drawings  # noqa: E402
from test_terminal import BAR, ENTRY, Terminal  # noqa: E402

# Starts the binary as a shell would start a command: every signal that
# ends a process at its default (the test runner may have been started with
# SIGINT ignored, or SIGHUP under nohup), and, when standard output is a
# terminal, in a session of its own with that terminal as its controlling
# terminal, so that the terminal's interrupt key signals it.
AS_A_SHELL_WOULD = """
import fcntl, os, signal, sys, termios
for s in ("SIGHUP", "SIGINT", "SIGTERM", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM",
          "SIGPROF", "SIGPWR", "SIGXCPU", "SIGXFSZ", "SIGQUIT", "SIGIO", "SIGSTKFLT"):
    if hasattr(signal, s):
        signal.signal(getattr(signal, s), signal.SIG_DFL)
if os.isatty(1):
    os.setsid()
    fcntl.ioctl(1, termios.TIOCSCTTY, 0)
os.execv(sys.argv[1], sys.argv[1:])
"""
SHELL = (sys.executable, "-c", AS_A_SHELL_WOULD)

# Starts the binary as a shell without job control starts `cmd &`: SIGINT
# ignored, SIGTERM at its default.
IGNORING_SIGINT = (sys.executable, "-c", """
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGTERM, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])
""")

# ThreadSanitizer waits a second before the process ends, _exit included,
# for other threads' late reports: not the program's time, which the timed
# tests measure.
UNPAUSED = {"TSAN_OPTIONS": (os.environ.get("TSAN_OPTIONS", "") + " atexit_sleep_ms=0").strip()}


def full_pipe():
    """A pipe whose buffer is full: the next write to it blocks."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"x" * 65536)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w


def blocked_signals(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("SigBlk:"):
                return int(line.split()[1], 16)
    return 0


class StreamsTest(E2ETest):
    def videos(self, prefix, count, size, pieces, delay):
        """`count` videos of `size` bytes, each sent in `pieces` pieces
        `delay` seconds apart; the list file and the files it must give."""
        links, files = [], {}
        for i in range(count):
            vid = "%s%05d" % (prefix, i)
            body = sample_bytes(vid, size)
            self.fake.add_video(vid, "Clip %d" % i, body=body, piece=size // pieces, delay=delay)
            links.append(vid)
            files["Clip %d.mp4" % i] = body
        return "\n".join(links) + "\n", files

    def finish(self, proc, workdir, during, timeout=60):
        """Waits for `proc`, reading both pipes, and calls `during()` every few
        milliseconds while it runs."""
        result = {}
        reader = threading.Thread(target=lambda: result.update(zip(("out", "err"), proc.communicate())))
        reader.start()
        deadline = time.monotonic() + timeout
        while reader.is_alive():
            if time.monotonic() > deadline:
                proc.kill()
                reader.join()
                self.fail("the run took too long")
            during()
            time.sleep(0.005)
        return Run(subprocess.CompletedProcess(proc.args, proc.returncode, result["out"], result["err"]),
                   workdir)

    def test_closed_standard_descriptors(self):
        # Each gets /dev/null, for the whole run: a socket or a file that
        # took the number would get the bars, the log, or libcurl's reads.
        cases = [("stdin", 0, "<&-"), ("stdout", 1, ">&-"), ("stderr", 2, "2>&-")]
        for name, fd, redirect in cases:
            with self.subTest(name):
                content, files = self.videos("closed%d" % fd, 10, 100_000, pieces=25, delay=0.02)
                proc, workdir = self.start_list(content, wrapper=("sh", "-c", 'exec "$0" ' + redirect))
                seen = set()

                def look():
                    try:
                        # Once threads run, main has been: before, the
                        # descriptor is the shell's, or the dynamic loader's
                        # for a moment.
                        if len(os.listdir("/proc/%d/task" % proc.pid)) > 1:
                            seen.add(os.readlink("/proc/%d/fd/%d" % (proc.pid, fd)))
                    except OSError:  # not open yet, or the process is gone
                        pass

                run = self.finish(proc, workdir, look)
                self.assertEqual(seen, {"/dev/null"})
                self.assertEqual(run.status, 0, run.stderr[-2000:])
                self.assertFiles(run.outputs(), files)
                if fd == 1:
                    self.assertEqual(run.stdout, b"")
                else:
                    last = drawings(run.stdout)[-1]
                    self.assertEqual(dict(last), {"Clip %d..." % i: 100 for i in range(10)})
                if fd == 2:
                    self.assertEqual(run.stderr, b"")
                else:
                    self.assertEqual(run.entries[-1], "All downloads finished")

    def test_a_standard_output_that_is_never_read(self):
        # As `quernfeld | less` while less waits for a key: the pipe fills,
        # and the drawing's write blocks for good.
        content, files = self.videos("unread", 40, 100_000, pieces=50, delay=0.02)
        proc, workdir = self.start_list(content, env=UNPAUSED)
        err = []
        reader = threading.Thread(target=lambda: err.append(proc.stderr.read()))
        reader.start()
        out = os.path.join(workdir, "output")

        def landed():
            try:
                return all(os.path.getsize(os.path.join(out, name)) == len(body)
                           for name, body in files.items())
            except OSError:
                return False

        deadline = time.monotonic() + 60
        while not landed():
            self.assertLess(time.monotonic(), deadline, "the files did not arrive")
            self.assertIsNone(proc.poll(), "ended before the files arrived")
            time.sleep(0.005)
        landed_at = time.monotonic()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            self.fail("still running 10 s after the last file arrived")
        ended_in = time.monotonic() - landed_at
        reader.join()
        proc.stderr.close()
        capacity = fcntl.fcntl(proc.stdout.fileno(), fcntl.F_GETPIPE_SZ)
        held = proc.stdout.read()
        proc.stdout.close()
        # A write that blocks may leave part of a page free.
        self.assertGreater(len(held), capacity // 2, "the pipe never filled")
        run = Run(subprocess.CompletedProcess(proc.args, proc.returncode, held, err[0]), workdir)
        self.assertEqual(run.status, 0)
        self.assertEqual(run.entries[-1], "All downloads finished")
        self.assertFiles(run.outputs(), files)
        self.assertLess(ended_in, 1.0)

    def test_interrupt_on_a_terminal(self):
        # The run is interrupted halfway; it ends at once, dead of the
        # signal, the bars as the last drawing left them and
        # the entry below them, on a clean line.
        # name, how, the status, whether the terminal echoes "^C"
        cases = [
            ("Ctrl-C", lambda term, pid: os.write(term.master, b"\x03"), -signal.SIGINT, True),
            ("SIGTERM", lambda term, pid: os.kill(pid, signal.SIGTERM), -signal.SIGTERM, False),
        ]
        for n, (name, interrupt, status, echo) in enumerate(cases):
            with self.subTest(name):
                content, files = self.videos("intr%d" % n, 5, 40_000, pieces=200, delay=0.02)
                term = Terminal(80, 24)
                proc, _ = self.start_list(content, env=dict(UNPAUSED, TERM="xterm"),
                                          output=term.slave, wrapper=SHELL)
                os.close(term.slave)
                written = bytearray()
                interrupted_at = None
                deadline = time.monotonic() + 60
                try:
                    while True:
                        self.assertLess(time.monotonic(), deadline, "the run took too long")
                        if interrupted_at is None and self.halfway(term, len(files)):
                            interrupt(term, proc.pid)
                            interrupted_at = time.monotonic()
                        try:
                            data = os.read(term.master, 1 << 16)
                        except OSError:  # EIO: every writer is gone
                            break
                        written += data
                        term.stream.feed(data)
                    self.assertIsNotNone(interrupted_at, "the run ended before it was half-way; "
                                         "the screen:\n" + "\n".join(term.display()))
                    proc.wait(timeout=5)
                    ended_in = time.monotonic() - interrupted_at
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    os.close(term.master)
                self.assertEqual(proc.returncode, status)
                self.assertLess(ended_in, 1.0)
                entry = "Interrupted: %d downloads did not finish" % len(files)
                # The entry is the last thing written: no drawing after it.
                self.assertTrue(written.endswith(entry.encode() + b"\r\n"), bytes(written[-300:]))
                rows = term.history() + term.display()
                while rows and not rows[-1]:
                    rows.pop()
                # Echoed below the drawing, then cleared away; a signal
                # from elsewhere has no echo to clear.
                self.assertEqual(b"^C" in written, echo, bytes(written[-300:]))
                self.assertNotIn("^C", "\n".join(rows))
                m = ENTRY.match(rows[-1])
                self.assertTrue(m and m.group(1) == entry, rows[-1])
                bars = [BAR.match(row) for row in rows[-1 - len(files):-1]]
                self.assertTrue(all(bars), rows[-1 - len(files):-1])
                self.assertEqual(sorted(b.group(1) for b in bars), sorted(
                    "Clip %d..." % i for i in range(len(files))))
                self.assertTrue(all(int(b.group(2)) < 100 for b in bars), rows)
                self.assertFalse(any(BAR.match(row) for row in rows[:-1 - len(files)]),
                                 "a drawing left above the last one")
                cursor = term.screen.cursor
                self.assertEqual(cursor.x, 0)
                self.assertEqual(term.display()[cursor.y], "")
                self.assertEqual(term.display()[cursor.y - 1], rows[-1])

    @staticmethod
    def halfway(term, count):
        """Whether every bar is on the screen, one of them a fifth of the way."""
        bars = [BAR.match(line) for line in term.display()]
        bars = [b for b in bars if b]
        return len(bars) == count and any(int(b.group(2)) >= 20 for b in bars)

    def test_an_interrupt_ignored_from_the_start_stays_ignored(self):
        # As a shell without job control starts `quernfeld &`: SIGINT
        # ignored, which the program leaves as it found it; SIGTERM is
        # still answered.
        content, files = self.videos("ignored", 3, 200_000, pieces=40, delay=0.02)
        proc, workdir = self.start_list(content, env=UNPAUSED, wrapper=IGNORING_SIGINT)
        sent = []

        def interrupt():
            # Once the interrupts are watched, while the transfers run.
            if not sent and blocked_signals(proc.pid) & (1 << (signal.SIGTERM - 1)):
                proc.send_signal(signal.SIGINT)
                sent.append(time.monotonic())

        run = self.finish(proc, workdir, interrupt)
        self.assertTrue(sent, "the interrupts were never watched")
        self.assertEqual(run.status, 0, run.stderr[-2000:])
        self.assertEqual(run.entries[-1], "All downloads finished")
        self.assertEqual([e for e in run.entries if e.startswith("Interrupted")], [])
        self.assertFiles(run.outputs(), files)

    def test_an_ignored_interrupt_stays_ignored_while_sigterm_is_answered(self):
        # The answer to SIGTERM is stuck on a full pipe, where a second
        # signal would end it; SIGINT, ignored from the start, is no such
        # signal.
        r, w = full_pipe()
        self.addCleanup(os.close, r)
        content, _ = self.videos("stuckign", 1, 1000, pieces=1, delay=0)
        proc, _ = self.start_list(content, output=w, wrapper=IGNORING_SIGINT)
        os.close(w)
        try:
            deadline = time.monotonic() + 10
            while not blocked_signals(proc.pid) & (1 << (signal.SIGTERM - 1)):
                self.assertLess(time.monotonic(), deadline, "SIGTERM never blocked")
                time.sleep(0.005)
            proc.send_signal(signal.SIGTERM)
            with self.assertRaises(subprocess.TimeoutExpired):
                proc.wait(timeout=0.5)
            proc.send_signal(signal.SIGINT)
            with self.assertRaises(subprocess.TimeoutExpired):
                proc.wait(timeout=0.5)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=5), -signal.SIGTERM)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def test_a_second_interrupt_ends_a_stuck_first_one(self):
        # Both streams on a pipe that is full: the first signal's entry
        # cannot be written, and only the second signal ends the process.
        r, w = full_pipe()
        self.addCleanup(os.close, r)
        content, _ = self.videos("stuck", 1, 1000, pieces=1, delay=0)
        proc, _ = self.start_list(content, output=w, wrapper=SHELL)
        os.close(w)
        try:
            deadline = time.monotonic() + 10
            while not blocked_signals(proc.pid) & (1 << (signal.SIGINT - 1)):
                self.assertLess(time.monotonic(), deadline, "SIGINT never blocked")
                time.sleep(0.005)
            proc.send_signal(signal.SIGINT)
            with self.assertRaises(subprocess.TimeoutExpired):
                proc.wait(timeout=0.5)
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(timeout=5), -signal.SIGINT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    unittest.main()
