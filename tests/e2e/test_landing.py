"""How files land in ./output when several processes share the directory,
when a signal comes at any moment, and when something other than a file
waits under a name the program writes. Races are widened with strace, which
holds chosen system calls of the binary as they are entered."""

import hashlib
import os
import re
import select
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fake_service import Stream, sample_bytes  # noqa: E402
from test_e2e import BINARY, E2ETest, Run, files_being_written  # noqa: E402
from test_streams import SHELL, UNPAUSED  # noqa: E402
from test_terminal import BAR, BATCH, Terminal  # noqa: E402

SHORT = 100_000  # written without a name until it ends
LONG = 1_500_000  # announced over 1 MiB: in a named file from the start
# A file that a download writes besides its part name: while a process
# runs, or after it was killed outright.
WORKING = re.compile(r"^(.*)\.[0-9a-z]{8}\.part$")
INTERRUPTED = re.compile(r"^Interrupted: (\d+) (downloads?) did not finish$")
# The calls that give a file a name, under every name an architecture has.
LANDING = ("link", "linkat", "rename", "renameat", "renameat2")
STRACE_SAYS = re.compile(rb"^(?:\S*/)?strace: ")


class Held(Stream):
    """A stream that sends the first half of its body, then waits for `gate`
    before the rest: its download stays in the middle of the transfer for as
    long as a test needs."""

    # The service sleeps `delay` after each piece: here the wait takes its
    # place, and the sleep none.
    delay = property(lambda self: self.gate.wait(60) and 0, lambda self, value: None)

    def __init__(self, gate, body, **options):
        self.gate = gate
        super().__init__(body=body, piece=len(body) // 2 + 1, **options)


def why_no_strace():
    """Why strace cannot widen the races here, or None."""
    if not shutil.which("strace"):
        return "strace is not installed"
    traced = subprocess.run(["strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "true"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if traced.returncode != 0:
        return "strace cannot trace here: " + traced.stderr.decode(errors="replace").strip()
    return None


def describe(path):
    """What a name in a directory is, without following it: a regular file
    by its bytes' hash, a symbolic link by its target."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return ("symlink", os.readlink(path))
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            return ("file", hashlib.sha256(f.read()).hexdigest())
    return (stat.S_IFMT(st.st_mode), None)


def outside_output(workdir):
    """Every name in `workdir` except those under ./output, described."""
    seen = {}
    for root, dirs, files in os.walk(workdir):
        if root == workdir and "output" in dirs:
            dirs.remove("output")
        for name in dirs + files:
            path = os.path.join(root, name)
            seen[os.path.relpath(path, workdir)] = describe(path)
    return seen


def landed(runs):
    """Whether one of `runs` ended by itself with no download failed: its
    file must then be there, whatever came after."""
    return any(run.status == 0 and not [e for e in run.entries if e.startswith("Failed")]
               for run in runs)


class Traced:
    """The binary under strace, which holds each call named in `calls` for
    `delay` seconds as a thread enters it, and logs the entry at once. With
    `on_exit`, the call is held once it has been made, on its way back, so
    that its effect is there while its caller does not know it yet; with
    `path`, only the calls that name that path are held."""

    def __init__(self, test, content, calls, delay, workdir=None, on_exit=False, path=None,
                 injects=None):
        """`injects`, arguments to strace's -e inject=, stand in for the
        one hold of every call of `calls`."""
        logdir = tempfile.mkdtemp(prefix="quernfeld_strace_")
        test.addCleanup(shutil.rmtree, logdir, True)
        self.log = os.path.join(logdir, "calls")
        held = "/^(%s)$" % "|".join(calls)
        if injects is None:
            injects = ["%s:delay_%s=%d" % (held, "exit" if on_exit else "enter",
                                           delay * 1_000_000)]
        wrapper = SHELL + (shutil.which("strace"), "-f", "-qq", "--seccomp-bpf", "-o", self.log,
                           "-e", "signal=none", "-e", "trace=" + held)
        for inject in injects:
            wrapper += ("-e", "inject=" + inject)
        for p in (path,) if isinstance(path, str) else path or ():
            wrapper += ("-P", p)
        self.proc, self.dir = test.start_list(content, wrapper=wrapper, workdir=workdir,
                                              env=UNPAUSED)
        test.addCleanup(self.kill)
        # strace's child runs the binary: that is the process to signal.
        self.pid = None
        exe = os.path.realpath(BINARY)
        deadline = time.monotonic() + 10
        while self.pid is None and self.proc.poll() is None:
            test.assertLess(time.monotonic(), deadline, "the traced binary never started")
            try:
                with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                    for pid in f.read().split():
                        if os.readlink("/proc/%s/exe" % pid) == exe:
                            self.pid = int(pid)
            except OSError:
                pass  # strace's own helper, gone meanwhile
            time.sleep(0.002)

    def entered(self, count, timeout=20):
        """Waits until the held calls have been entered `count` times in
        all; False when the process ended first."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                with open(self.log) as f:
                    if len(re.findall(r"^\d+ +\w+\(", f.read(), re.M)) >= count:
                        return True
            except FileNotFoundError:
                pass
            if self.proc.poll() is not None:
                return False
            assert time.monotonic() < deadline, "the held calls were not entered in time"
            time.sleep(0.002)

    def kill(self):
        for pid in (self.pid, self.proc.pid):
            if pid and self.proc.poll() is None:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.proc.wait()


class LandingTest(E2ETest):
    def finish(self, proc, workdir, timeout=30):
        """The run of `proc`, once it ends; fails, killing it, when it takes
        longer than `timeout` seconds."""
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            out = None
        if out is None:
            proc.kill()
            proc.communicate()
            self.fail("the run did not end within %d s" % timeout)
        # strace's own complaints, of threads it held when the process
        # ended, come on the same standard error.
        err = b"".join(line for line in err.splitlines(True) if not STRACE_SAYS.match(line))
        return Run(subprocess.CompletedProcess(proc.args, proc.returncode, out, err), workdir)

    def held(self, vid, title, body):
        """A video whose downloads wait halfway until self.gate, new for it,
        is set; serve() gives later ones another stream."""
        self.gate = threading.Event()
        self.addCleanup(self.gate.set)  # before the service stops
        self.fake.add_video(vid, title, body=body)
        self.fake.streams["/s/" + vid] = Held(self.gate, body)

    def serve(self, vid, body, **options):
        self.fake.streams["/s/" + vid] = Stream(body=body, **options)

    def wait_writing(self, pid, workdir, timeout=20):
        out = os.path.join(workdir, "output")
        deadline = time.monotonic() + timeout
        while not any(files_being_written(pid, out)):
            self.assertLess(time.monotonic(), deadline, "the download never wrote a byte")
            time.sleep(0.002)

    def assertOutput(self, workdir, streams, runs=(), killed=False, planted=None, whole=()):
        """What ./output holds is what it may hold at any moment: under the
        final name of a stream (`streams` gives each name its body, or a
        tuple of bodies that may land there) the whole of it, under its part
        name a prefix, and after a process was killed also a working file of
        a prefix. No two names are one file, nor has a file another name
        elsewhere. A thing of `planted` (name: describe()) may stay as it was
        only when a log entry of `runs` names its path. The final names of
        `whole` must be there."""
        out = os.path.join(workdir, "output")
        names = sorted(os.listdir(out)) if os.path.isdir(out) else []
        planted = planted or {}

        def stream(name):
            if name in streams:
                return name, True
            m = WORKING.match(name)
            if m and killed and m.group(1) in streams:
                return m.group(1), False
            if name.endswith(".part") and name[:-5] in streams:
                return name[:-5], False
            return None, False

        self.assertEqual([n for n in names if stream(n)[0] is None and n not in planted], [],
                         "names in ./output: %r" % names)
        self.assertEqual([n for n in whole if n not in names], [], "names in ./output: %r" % names)
        files, inodes = [], {}
        for name in names:
            path = os.path.join(out, name)
            if name in planted and describe(path) == planted[name]:
                self.assertTrue(any("./output/" + name in e for run in runs for e in run.entries),
                                "%s left as it was planted, and no entry says why" % name)
                continue
            st = os.lstat(path)
            self.assertTrue(stat.S_ISREG(st.st_mode), "%s is not a regular file: %o"
                            % (name, st.st_mode))
            inodes.setdefault(st.st_ino, []).append(name)
            files.append((name, st.st_nlink))
        self.assertEqual([n for n in inodes.values() if len(n) > 1], [], "names of one file")
        self.assertEqual([(n, links) for n, links in files if links != 1], [],
                         "files with other names")
        files = [name for name, _ in files]
        for name in files:
            title, final = stream(name)
            bodies = streams[title] if isinstance(streams[title], tuple) else (streams[title],)
            with open(os.path.join(out, name), "rb") as f:
                data = f.read()
            digest = hashlib.sha256(data).hexdigest()
            if final:
                fits = any(len(b) == len(data) and hashlib.sha256(b).hexdigest() == digest
                           for b in bodies)
            else:
                fits = any(len(b) >= len(data) and b[:len(data)] == data for b in bodies)
            self.assertTrue(fits, "%s: %d bytes, not %s of a stream of %s bytes" % (
                name, len(data), "the whole" if final else "a prefix",
                "/".join(str(len(b)) for b in bodies)))

    def assertEnded(self, run, sig=None):
        """The run ended by itself, or died of `sig` with the entry that
        says so."""
        finished = "All downloads finished" in run.entries
        interrupted = [e for e in run.entries if e.startswith("Interrupted")]
        tail = run.stderr.decode("utf-8", "replace")[-1500:]
        if sig is None:
            self.assertEqual((run.status, finished, interrupted), (0, True, []), tail)
            return
        self.assertFalse(finished and interrupted, "both entries: " + tail)
        self.assertEqual(run.status, -sig, "not ended by %s: %s" % (signal.Signals(sig).name, tail))
        if sig == signal.SIGKILL:
            self.assertEqual((finished, interrupted), (False, []), tail)
            return
        self.assertFalse(finished, tail)
        self.assertEqual(len(interrupted), 1, tail)
        m = INTERRUPTED.match(interrupted[0])
        self.assertTrue(m and m.group(2) == ("download" if m.group(1) == "1" else "downloads"),
                        interrupted[0])


class RaceTest(LandingTest):
    def setUp(self):
        super().setUp()
        reason = why_no_strace()
        if reason:
            self.skipTest(reason)

    def test_races_on_one_name(self):
        # Each row: the body's length; the calls that strace holds in the
        # traced process, and for how many seconds; how the processes go:
        #   "alone": the traced one by itself;
        #   "between": another runs whole while the traced one is inside
        #     its `at`-th held call;
        #   "second": the traced one starts while another, untraced, is
        #     halfway, and the other ends while the traced one is inside a
        #     held call, with the stream `later`;
        # the signal sent to the traced one inside its `at`-th held call;
        # and the stream of a rerun once all have ended. With "other", the
        # list holds a second video, short and held halfway, which keeps
        # the run going, and so the signal's answer.
        rows = [
            # One that opened the part file before the first one's rename
            # must not take it for its own once the first one has closed
            # it: by then it is the final file.
            ("a second process takes the part file as the first lands it",
             LONG, ["flock"], 3, "second", None, 1, dict(cut_at=300_000), None),
            # Both names given to one file would let a rerun that writes the
            # part file write the final one: here one whose answer announces
            # a long body, written under its part name from the start, and
            # breaks off.
            ("SIGINT inside the first landing call of a short body, then a rerun that breaks off",
             SHORT, LANDING, 1, "alone", signal.SIGINT, 1, None,
             dict(length=LONG, cut_at=50_000), dict(other=True)),
            ("SIGINT inside the second landing call of a short body",
             SHORT, LANDING, 1, "alone", signal.SIGINT, 2, None, None),
            # The final name is given, and its caller not yet back: an
            # interruption that gave the file its part name now would leave
            # it two names.
            ("SIGINT as the landing call of a short body returns",
             SHORT, LANDING, 1, "alone", signal.SIGINT, 1, None, None,
             dict(on_exit=True, path="./output/Clip.mp4", other=True)),
            ("SIGINT as the landing call of a long body returns",
             LONG, LANDING, 1, "alone", signal.SIGINT, 1, None, None,
             dict(on_exit=True, path="./output/Clip.mp4", other=True)),
            # Landed and closed: the file keeps its final name alone.
            ("SIGINT as the landed file's close returns",
             SHORT, ["close"], 1, "alone", signal.SIGINT, 1, None, None,
             dict(on_exit=True, path="./output/Clip.mp4")),
            ("SIGTERM inside the first landing call of a long body",
             LONG, LANDING, 1, "alone", signal.SIGTERM, 1, None, None, dict(other=True)),
            # The only download: once its landing is through, nothing is
            # left to interrupt, and the run ends as it would have.
            ("SIGTERM inside the landing call of the only download",
             LONG, LANDING, 1, "alone", signal.SIGTERM, 1, None, None),
            ("SIGKILL inside the first landing call of a long body",
             LONG, LANDING, 1, "alone", signal.SIGKILL, 1, None, None),
            ("another process lands a short body while one is inside its landing call",
             SHORT, LANDING, 1, "between", None, 1, None, None),
            ("another process lands a long body while one is inside its landing call",
             LONG, LANDING, 1, "between", None, 1, None, None),
            ("another process lands a short body while one is interrupted in its landing",
             SHORT, LANDING, 1, "between", signal.SIGINT, 1, None, None),
        ]
        for i, (name, size, calls, delay, order, sig, at, later, rerun, *how) in enumerate(rows):
            how = dict(how[0]) if how else {}
            with self.subTest(name):
                vid = "race%07d" % i
                body = sample_bytes(vid, size)
                streams = {"Clip.mp4": body}
                content = vid + "\n"
                if how.pop("other", False):
                    other = "raco%07d" % i
                    streams["Other.mp4"] = sample_bytes(other, SHORT)
                    self.held(other, "Other", streams["Other.mp4"])
                    # Written without a name: no landing call of its own
                    # before the signal.
                    content = other + "\n" + content
                runs = []
                if order == "second":
                    self.held(vid, "Clip", body)
                    first, workdir = self.start_list(vid + "\n")
                    self.addCleanup(first.kill)
                    self.wait_writing(first.pid, workdir)
                    self.serve(vid, body, **later)
                    traced = Traced(self, None, calls, delay, workdir)
                    # Once it holds a file there; a program that opens none
                    # before the first one lands is not waited for.
                    out = os.path.join(workdir, "output")
                    deadline = time.monotonic() + 5
                    while (traced.proc.poll() is None and time.monotonic() < deadline
                           and not files_being_written(traced.pid, out)):
                        time.sleep(0.002)
                    self.gate.set()
                    runs.append(self.finish(first, workdir))
                    self.assertEnded(runs[-1])
                    sent = None
                else:
                    self.fake.add_video(vid, "Clip", body=body)
                    traced = Traced(self, content, calls, delay, **how)
                    workdir = traced.dir
                    inside = traced.entered(at)
                    sent = sig if inside else None
                    if sent and traced.pid:
                        os.kill(traced.pid, sent)
                    if order == "between":
                        runs.append(self.run_list(None, workdir=workdir, timeout=30))
                        self.assertEnded(runs[-1])
                runs.append(self.finish(traced.proc, workdir))
                self.assertOutput(workdir, streams, runs, killed=sent == signal.SIGKILL,
                                  whole=list(streams) if landed(runs) else [])
                if sent and sent != signal.SIGKILL and len(streams) == 1:
                    # Inside the landing of the run's last download: the
                    # landing ends first, and then nothing is left to
                    # interrupt.
                    self.assertEnded(runs[-1])
                else:
                    self.assertEnded(runs[-1], sent)
                if rerun:
                    self.gate.set()
                    self.serve(vid, body, **rerun)
                    again = self.run_list(None, workdir=workdir, timeout=30)
                    self.assertOutput(workdir, streams, [again])
                    self.assertEnded(again)


class WriteBackTest(LandingTest):
    def setUp(self):
        super().setUp()
        reason = why_no_strace()
        if reason:
            self.skipTest(reason)

    def test_a_landed_file_whose_close_fails_goes_back_past_two_others(self):
        # The close of a landed file fails, as a write-back error on NFS
        # makes it (strace fails it, 3 s late): the file is taken off its
        # final name. Meanwhile a second run has landed its whole file
        # there, which the first one's move takes instead; and while the
        # move is held (2 s), a third run, started before it, lands its
        # own: the second's file, superseded, goes, and no working name
        # stays.
        # A long body, whose descriptor keeps the name it is renamed to
        # (strace knows an unnamed file's by no name).
        vid = "wback000001"
        body = sample_bytes(vid, LONG)
        self.fake.add_video(vid, "Clip", body=body)
        workdir = tempfile.mkdtemp(prefix="quernfeld_e2e_")
        self.addCleanup(shutil.rmtree, workdir, True)
        # The renames name the file as the program does; strace knows a
        # descriptor's file by its whole path.
        traced = Traced(self, vid + "\n", ["close", "renameat2"], 1, workdir=workdir,
                        path=("./output/Clip.mp4", os.path.join(workdir, "output", "Clip.mp4")),
                        injects=["close:error=EIO:delay_enter=3000000",
                                 "renameat2:delay_exit=2000000"])
        # Held: the landing rename, then the close.
        self.assertTrue(traced.entered(2), "the landed file was never closed")
        runs = [self.run_list(None, workdir=workdir, timeout=30)]
        self.held(vid, "Clip", body)
        third, _ = self.start_list(None, workdir=workdir)
        self.addCleanup(third.kill)
        self.wait_writing(third.pid, workdir)
        self.assertTrue(traced.entered(3), "the failed file was never moved")
        self.gate.set()
        runs.append(self.finish(third, workdir))
        runs.append(self.finish(traced.proc, workdir))
        for run in runs:
            self.assertEnded(run)
        self.assertFailed(runs[-1], vid, "close ./output/Clip.mp4: input/output error")
        self.assertOutput(workdir, {"Clip.mp4": body}, runs, whole=["Clip.mp4"])


class PlantedTest(LandingTest):
    def test_things_planted_where_files_land(self):
        # Each row: what is planted, under which name, and the body's length.
        # A link points out of ./output, where nothing may change; a FIFO
        # or a socket opened as a file would block, or fail.
        rows = [
            ("symlink", "Clip.mp4.part", SHORT),
            ("symlink", "Clip.mp4.part", LONG),
            ("dangling symlink", "Clip.mp4.part", LONG),
            ("symlink", "Clip.mp4", SHORT),
            ("symlink", "Clip.mp4", LONG),
            ("FIFO", "Clip.mp4.part", SHORT),
            ("FIFO", "Clip.mp4", LONG),
            ("socket", "Clip.mp4.part", LONG),
        ]
        for i, (kind, name, size) in enumerate(rows):
            length = "short" if size == SHORT else "long"
            with self.subTest("%s at %s, %s body" % (kind, name, length)):
                vid = "plant%06d" % i
                body = sample_bytes(vid, size)
                self.fake.add_video(vid, "Clip", body=body)
                planted, before = {}, {}

                def plant(d, kind=kind, name=name):
                    os.mkdir(os.path.join(d, "output"))
                    path = os.path.join(d, "output", name)
                    with open(os.path.join(d, "precious.dat"), "wb") as f:
                        f.write(b"precious\n" * 1000)
                    if kind == "symlink":
                        os.symlink("../precious.dat", path)
                    elif kind == "dangling symlink":
                        os.symlink("../absent.dat", path)
                    elif kind == "FIFO":
                        os.mkfifo(path)
                    else:
                        with socket.socket(socket.AF_UNIX) as s:
                            s.bind(path)
                    planted[name] = describe(path)
                    before.update(outside_output(d))

                proc, workdir = self.start_list(vid + "\n", prepare=plant)
                self.addCleanup(proc.kill)
                run = self.finish(proc, workdir, timeout=10)
                after = outside_output(workdir)
                self.assertEqual([n for n in sorted(set(before) | set(after))
                                  if before.get(n) != after.get(n)], [], "changed outside ./output")
                self.assertOutput(workdir, {"Clip.mp4": body}, [run], planted=planted)
                self.assertEnded(run)


    def test_a_persons_files_shaped_like_the_programs(self):
        # Each row: the names that a person's files have in ./output, and
        # when they come: "start", before the run; "mid-run", while the
        # download is halfway, which then lands, or is interrupted with
        # SIGTERM. None of them is the program's; none may change.
        shapes = [
            ["notes.part", "notes.20240101.part"],
            ["Clip.mp4.20240101.part", "Clip.mp4.abcdefgh.part", "Clip.mp4.part.part"],
            ["Clip.mp4.part.20240101.part", ".part", "..part", "Clip.20240101.part"],
        ]
        rows = [(names, when, how) for names in shapes
                for when, how in (("start", None), ("mid-run", None),
                                  ("mid-run", signal.SIGTERM))]
        for i, (names, when, sig) in enumerate(rows):
            with self.subTest("%s at %s%s" % (" ".join(names), when,
                                              ", interrupted" if sig else "")):
                vid = "mine%07d" % i
                body = sample_bytes(vid, SHORT)
                self.held(vid, "Clip", body)

                def plant(d, names=names):
                    os.makedirs(os.path.join(d, "output"), exist_ok=True)
                    for n, name in enumerate(names):
                        with open(os.path.join(d, "output", name), "wb") as f:
                            f.write(b"my notes, keep %d\n" % n * (n + 1))

                def look(d, names=names):
                    seen = {}
                    for name in names:
                        st = os.lstat(os.path.join(d, "output", name))
                        seen[name] = (st.st_ino, st.st_size, describe(os.path.join(
                            d, "output", name)))
                    return seen

                proc, workdir = self.start_list(vid + "\n", env=UNPAUSED, wrapper=SHELL,
                                                prepare=plant if when == "start" else None)
                self.addCleanup(proc.kill)
                self.wait_writing(proc.pid, workdir)
                if when == "mid-run":
                    plant(workdir)
                before = look(workdir)
                if sig:
                    # The body stays halfway until the process has ended.
                    proc.send_signal(sig)
                else:
                    self.gate.set()
                run = self.finish(proc, workdir)
                self.assertEnded(run, sig)
                self.assertEqual(look(workdir), before)
                kept = sorted(os.listdir(os.path.join(workdir, "output")))
                self.assertEqual(kept, sorted(names + ["Clip.mp4.part" if sig else "Clip.mp4"]))


class TitleTest(LandingTest):
    def test_titles_that_name_no_file(self):
        # Each row: the title, the stream's type, and the name its file
        # lands under, or the error of a name that can be no file's.
        mp4, flv = "video/mp4; codecs=avc1", "video/x-flv"
        rows = [
            ("", mp4, ".mp4"),
            ("", flv, "open ./output/.: is a directory"),
            (".", mp4, "..mp4"),
            (".", flv, "open ./output/..: is a directory"),
            ("..", mp4, "...mp4"),
            ("..", flv, "..."),
            (" ", mp4, " .mp4"),
            (" ", flv, " ."),
        ]
        for i, (title, type_, want) in enumerate(rows):
            for size in (SHORT, LONG):
                with self.subTest(title=title, type=type_, size=size):
                    vid = "name%07d" % (2 * i + (size == LONG))
                    body = sample_bytes(vid, size)
                    self.fake.add_video(vid, title, body=body, type_=type_)
                    run = self.run_list(vid + "\n", timeout=30)
                    self.assertEnded(run)
                    names = sorted(os.listdir(run.path("output")))
                    if want.startswith("open "):
                        self.assertEqual(run.entries[-3:-1], ["Failed to download " + vid,
                                                              "Message: " + want])
                        self.assertEqual(names, [])
                    else:
                        self.assertEqual([e for e in run.entries if e.startswith("Failed")], [])
                        self.assertEqual(names, [want])
                        self.assertOutput(run.dir, {want: body}, [run], whole=[want])


class LoopTest(LandingTest):
    def test_ctrl_c_stops_a_shell_loop(self):
        # A shell goes on with its loop when its child exits, whatever the
        # status; it stops only when the child died of the interrupt.
        shells = [s for s in ("bash", "sh") if shutil.which(s)]
        script = ('for d in a b c; do echo "start $d"; (cd "$d" && exec "$0"); done; '
                  'echo LOOP-DONE')
        for i, shell in enumerate(shells):
            with self.subTest(shell):
                vid = "loop%07d" % i
                self.held(vid, "Clip", sample_bytes(vid, LONG))

                def dirs(d, vid=vid):
                    for sub in "abc":
                        os.mkdir(os.path.join(d, sub))
                        with open(os.path.join(d, sub, "dl.txt"), "w") as f:
                            f.write(vid + "\n")

                term = Terminal(80, 24)
                proc, workdir = self.start_list(
                    None, prepare=dirs, env=dict(UNPAUSED, TERM="xterm"), output=term.slave,
                    wrapper=SHELL + (shutil.which(shell), "-c", script))
                os.close(term.slave)
                self.addCleanup(os.close, term.master)
                self.addCleanup(self.kill_group, proc)
                written = bytearray()
                sent_at = None
                deadline = time.monotonic() + 20
                while b"start b" not in written and time.monotonic() < deadline:
                    if sent_at is None and any(
                            m and int(m.group(2)) >= 20 for m in map(BAR.match, term.display())):
                        os.write(term.master, b"\x03")
                        sent_at = time.monotonic()
                        deadline = sent_at + 5
                    if not select.select([term.master], [], [], 0.05)[0]:
                        continue
                    try:
                        data = os.read(term.master, 1 << 16)
                    except OSError:  # EIO: every writer is gone
                        break
                    written += data
                    term.stream.feed(data)
                self.assertIsNotNone(sent_at, "the first run never got halfway")
                self.assertNotIn(b"start b", written)
                self.assertNotIn(b"LOOP-DONE", written)
                self.assertIn(b"Interrupted: 1 download did not finish", written)
                self.assertEqual(proc.wait(timeout=5), -signal.SIGINT)
                self.assertEqual([d for d in "bc"
                                  if os.path.exists(os.path.join(workdir, d, "output"))], [])

    @staticmethod
    def kill_group(proc):
        # The wrapper made the shell a session and a process group of its
        # own, which the loop's runs share.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


class EndingTest(LandingTest):
    def test_a_signal_as_the_run_ends(self):
        # Standard output is a pipe that is full: the last drawing waits for
        # it a while, and the run ends only after. The last download lands
        # once the gate opens; SIGINT comes `delay` seconds after that
        # (before it, when negative).
        for i, delay in enumerate([-0.05, 0, 0.005, 0.02, 0.05, 0.1, 0.2, 0.35, 0.6]):
            with self.subTest(delay=delay):
                early, last = "endA%07d" % i, "endB%07d" % i
                streams = {"Early.mp4": sample_bytes(early, 20_000),
                           "Last.mp4": sample_bytes(last, SHORT)}
                self.fake.add_video(early, "Early", body=streams["Early.mp4"])
                self.held(last, "Last", streams["Last.mp4"])
                fifo = os.path.join(tempfile.mkdtemp(prefix="quernfeld_fifo_"), "stdout")
                self.addCleanup(shutil.rmtree, os.path.dirname(fifo), True)
                os.mkfifo(fifo)
                r = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                self.addCleanup(os.close, r)
                w = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                self.addCleanup(os.close, w)
                try:
                    while True:
                        os.write(w, b"x" * 65536)
                except BlockingIOError:
                    pass
                to_fifo = (shutil.which("sh"), "-c", 'exec "$0" >%s' % shlex.quote(fifo))
                proc, workdir = self.start_list(early + "\n" + last + "\n", env=UNPAUSED,
                                                wrapper=SHELL + to_fifo)
                self.addCleanup(proc.kill)
                out = os.path.join(workdir, "output")
                early_file = os.path.join(out, "Early.mp4")
                deadline = time.monotonic() + 20
                while not (files_being_written(proc.pid, out) and os.path.exists(early_file)
                           and os.path.getsize(early_file) == len(streams["Early.mp4"])):
                    self.assertLess(time.monotonic(), deadline, "the downloads never got going")
                    self.assertIsNone(proc.poll())
                    time.sleep(0.002)
                if delay < 0:
                    proc.send_signal(signal.SIGINT)
                    time.sleep(-delay)
                    self.gate.set()
                else:
                    self.gate.set()
                    time.sleep(delay)
                    proc.send_signal(signal.SIGINT)
                run = self.finish(proc, workdir, timeout=10)
                if run.status == 0 and delay >= 0:
                    # Ended before the signal: only with every file landed.
                    self.assertOutput(workdir, streams, [run], whole=list(streams))
                    self.assertEnded(run)
                else:
                    self.assertOutput(workdir, streams, [run])
                    self.assertEnded(run, signal.SIGINT)


    def test_a_signal_after_the_run_has_ended_changes_nothing(self):
        # The process is on its way out, held as it enters exit_group: a
        # SIGINT now finds the run finished, and neither logs an
        # interruption nor changes the status.
        reason = why_no_strace()
        if reason:
            self.skipTest(reason)
        vid = "after000001"
        body = sample_bytes(vid, SHORT)
        self.fake.add_video(vid, "Clip", body=body)
        traced = Traced(self, vid + "\n", ["exit_group"], 1)
        self.assertTrue(traced.entered(1), "the process ended without exit_group")
        os.kill(traced.pid, signal.SIGINT)
        run = self.finish(traced.proc, traced.dir)
        self.assertEnded(run)
        self.assertEqual(run.entries[-1], "All downloads finished")
        self.assertOutput(traced.dir, {"Clip.mp4": body}, [run], whole=["Clip.mp4"])


class GrowingTest(LandingTest):
    def test_a_long_body_shows_under_a_name_as_it_grows(self):
        # From 1 MiB announced on, a person sees the file grow under a name
        # of its own in ./output; a shorter one has none until it lands.
        rows = [((1 << 20) - 1, False), (1 << 20, True)]
        for i, (size, named) in enumerate(rows):
            with self.subTest(size=size):
                vid = "grow%07d" % i
                body = sample_bytes(vid, size)
                self.held(vid, "Clip", body)
                proc, workdir = self.start_list(vid + "\n")
                self.addCleanup(proc.kill)
                out = os.path.join(workdir, "output")
                deadline = time.monotonic() + 20
                # Half the body is in, and the rest held back.
                while not any(files_being_written(proc.pid, out)):
                    self.assertLess(time.monotonic(), deadline, "the download never wrote a byte")
                    time.sleep(0.002)
                names = os.listdir(out)
                sizes = [os.path.getsize(os.path.join(out, n)) for n in names]
                self.gate.set()
                run = self.finish(proc, workdir)
                self.assertEnded(run)
                if named:
                    self.assertEqual(len(names), 1, names)
                    self.assertRegex(names[0], WORKING)
                    self.assertEqual(WORKING.match(names[0]).group(1), "Clip.mp4")
                    self.assertGreater(sizes[0], 0)
                else:
                    self.assertEqual(names, [])
                self.assertOutput(workdir, {"Clip.mp4": body}, [run], whole=["Clip.mp4"])


    def test_the_batch_line_while_a_file_takes_its_name(self):
        # The one download announced its length, so while its file takes
        # the final name, or the part name, the batch line has every size:
        # none unknown, whatever the call that names the file takes. The
        # call is held so that many drawings come meanwhile.
        reason = why_no_strace()
        if reason:
            self.skipTest(reason)
        rows = [("a short body lands", SHORT, {}, "./output/Clip.mp4"),
                ("a long body lands", LONG, {}, "./output/Clip.mp4"),
                ("a cut body takes the part name", SHORT, {"cut_at": SHORT // 2},
                 "./output/Clip.mp4.part")]
        for i, (name, size, options, path) in enumerate(rows):
            with self.subTest(name):
                vid = "named%06d" % i
                self.fake.add_video(vid, "Clip", body=sample_bytes(vid, size), **options)
                logdir = tempfile.mkdtemp(prefix="quernfeld_strace_")
                self.addCleanup(shutil.rmtree, logdir, True)
                log = os.path.join(logdir, "calls")
                held = "/^(%s)$" % "|".join(LANDING)
                wrapper = SHELL + (shutil.which("strace"), "-f", "-qq", "--seccomp-bpf",
                                   "-o", log, "-e", "signal=none", "-e", "trace=" + held,
                                   "-e", "inject=%s:delay_enter=1000000" % held, "-P", path)
                term = Terminal(100, 20)
                proc, _ = self.start_list(vid + "\n", env=dict(UNPAUSED, TERM="xterm"),
                                          output=term.slave, wrapper=wrapper)
                os.close(term.slave)
                self.addCleanup(proc.kill)
                seen = []

                def look():
                    seen.extend(row.rstrip() for row in term.display()
                                if BATCH.match(row.rstrip()))

                deadline = time.monotonic() + 30
                try:
                    while term.pump(0.02, look):
                        self.assertLess(time.monotonic(), deadline, "the run took too long")
                finally:
                    proc.wait()
                    os.close(term.master)
                with open(log) as f:
                    self.assertRegex(f.read(), r"(?m)^\d+ +\w+\(", "the naming was never held")
                self.assertTrue(seen, "no batch line")
                self.assertEqual([s for s in seen if "unknown" in s], [])

class LongNameTest(LandingTest):
    KANA = "\u3042" * 100  # 300 bytes

    def test_two_processes_with_one_long_title(self):
        # Each row: the first process's video, held halfway while the second
        # runs whole; the second's; and whether an earlier run landed the
        # second's file first. A name made beside the final one must be cut
        # to fit as well.
        rows = [
            ("the same long body", LONG, None, False),
            ("the same short body", SHORT, None, False),
            ("a short body over an earlier file, while a long one is written",
             LONG, SHORT, True),
        ]
        for i, (name, first_size, second_size, earlier) in enumerate(rows):
            with self.subTest(name):
                first, second = "longA%06d" % i, "longB%06d" % i
                bodies = {first: sample_bytes(first, first_size)}
                if second_size:
                    bodies[second] = sample_bytes(second, second_size)
                    self.fake.add_video(second, self.KANA, body=bodies[second])
                else:
                    second = first
                self.held(first, self.KANA, bodies[first])
                runs = []
                workdir = None
                if earlier:
                    runs.append(self.run_list(second + "\n", timeout=30))
                    workdir = runs[-1].dir
                proc, workdir = self.start_list(first + "\n", workdir=workdir)
                self.addCleanup(proc.kill)
                self.wait_writing(proc.pid, workdir)
                if second == first:
                    self.serve(first, bodies[first])
                runs.append(self.run_list(second + "\n", workdir=workdir, timeout=30))
                self.gate.set()
                runs.append(self.finish(proc, workdir))
                shortened = set()
                for run in runs:
                    self.assertEnded(run)
                    self.assertEqual([e for e in run.entries if "file name too long" in e], [])
                    shortened |= {m.group(1) for m in map(re.compile(
                        r"^File name too long, saving \w+ as \./output/(.*)$").match, run.entries)
                        if m}
                self.assertEqual(len(shortened), 1, shortened)
                final = shortened.pop()
                self.assertTrue(final.startswith("\u3042" * 10) and final.endswith(".mp4"), final)
                names = os.listdir(os.path.join(workdir, "output"))
                self.assertEqual([n for n in names if len(os.fsencode(n)) > 255], [])
                self.assertOutput(workdir, {final: tuple(bodies.values())}, runs,
                                  whole=[final] if landed(runs) else [])


if __name__ == "__main__":
    unittest.main()
