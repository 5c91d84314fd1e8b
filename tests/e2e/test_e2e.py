"""End-to-end tests: the real binary in a fresh directory, against the fake
video service reached through http_proxy."""

import hashlib
import glob
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from fake_service import STREAM_HOST, FakeService, Stream, info_answer, sample_bytes  # noqa: E402
from certs import make_ca, make_server_cert  # noqa: E402
from relay import DelayRelay  # noqa: E402

BINARY = os.environ.get("QUERNFELD_BINARY", "build/quernfeld")
SERVICE_HOST = os.environ.get("QUERNFELD_SERVICE_HOST", "www.vidlark.example")
HEADER = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


class Run:
    def __init__(self, proc, workdir):
        self.status = proc.returncode
        for report in (b"Sanitizer", b"runtime error:"):
            assert report not in proc.stderr, proc.stderr.decode("utf-8", "replace")[-4000:]
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.dir = workdir
        # Log entries, each a message with its continuation lines.
        self.entries = []
        for line in proc.stderr.split(b"\n")[:-1]:
            m = HEADER.match(line)
            if m:
                self.entries.append(m.group(1).decode("utf-8", "surrogateescape"))
            else:
                assert self.entries, "stderr starts without a header: %r" % proc.stderr
                self.entries[-1] += "\n" + line.decode("utf-8", "surrogateescape")
        assert proc.stderr.endswith(b"\n") or not proc.stderr

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def outputs(self):
        out = self.path("output")
        if not os.path.isdir(out):
            return None
        files = {}
        for name in os.listdir(out):
            with open(os.path.join(out, name), "rb") as f:
                files[name] = f.read()
        return files

    def subsequence(self, expected):
        """The positions of `expected` among the entries, in that order, with
        any others between; fails when they are not there."""
        at, i = [], 0
        for want in expected:
            while i < len(self.entries) and self.entries[i] != want:
                i += 1
            assert i < len(self.entries), "%r missing or out of order in %r" % (want, self.entries)
            at.append(i)
            i += 1
        return at


def files_being_written(pid, out):
    """The sizes of the files that process `pid` has open in the directory
    `out`, named or not yet: a short body is written without a name until it
    ends."""
    sizes = []
    fds = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(fds):
            try:
                if os.readlink(os.path.join(fds, fd)).startswith(out + "/"):
                    sizes.append(os.stat(os.path.join(fds, fd)).st_size)
            except OSError:
                pass  # closed meanwhile
    except OSError:
        pass  # ended
    return sizes


class E2ETest(unittest.TestCase):
    maxDiff = 2000

    def setUp(self):
        self.fake = FakeService()
        self.fake.start()
        self.addCleanup(self.fake.stop)

    def add_large_then_small(self, prefix, count, large_size, small_piece, delay):
        """`count` paced videos: six of `large_size` bytes at the head of the
        list, which make the work spread over every thread, then small ones.
        Their list, and the files they must give, by name."""
        lines, expected = [], {}
        for i in range(count):
            vid = "%s%08d" % (prefix, i)
            large = i < 6
            body = sample_bytes(vid, (large_size if large else 20_000) + i)
            title = ("Large %d" if large else "Small %d") % i
            self.fake.add_video(vid, title, body=body, piece=65536 if large else small_piece,
                                delay=delay)
            lines.append(vid)
            expected[title + ".mp4"] = body
        return "\n".join(lines) + "\n", expected

    def assertFiles(self, got, want, others=False):
        """`got`, files by name as Run.outputs() gives them, holds those of
        `want`, each byte for byte, and no others unless `others`; a `want`
        of None: there is no ./output. Names first, then sizes, then
        digests, each failure naming the files: assertEqual on dicts of
        large bodies spends minutes in difflib before it reports."""
        if want is None:
            if got is not None:
                self.fail("./output exists, holding %r" % sorted(got)[:20])
            return
        if got is None:
            self.fail("no ./output; wanted %r" % sorted(want)[:20])
        missing = sorted(set(want) - set(got))
        extra = [] if others else sorted(set(got) - set(want))
        if missing or extra:
            self.fail("%d files missing %r, %d not wanted %r"
                      % (len(missing), missing[:20], len(extra), extra[:20]))
        names = sorted(want)
        sizes = [(n, len(got[n]), len(want[n])) for n in names if len(got[n]) != len(want[n])]
        if sizes:
            self.fail("%d files of other sizes (name, size, wanted): %r" % (len(sizes), sizes[:20]))
        digest = lambda body: hashlib.sha256(body).hexdigest()
        bodies = [n for n in names if digest(got[n]) != digest(want[n])]
        if bodies:
            self.fail("%d files of the right sizes hold other bytes: %r" % (len(bodies), bodies[:20]))

    def run_list(self, content, prepare=None, env=None, timeout=120, max_files=None,
                 wrapper=(), workdir=None):
        proc, workdir = self.start_list(content, prepare, env, max_files, wrapper,
                                        workdir=workdir)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
        return Run(subprocess.CompletedProcess(proc.args, proc.returncode, out, err), workdir)

    def start_list(self, content, prepare=None, env=None, max_files=None, wrapper=(),
                   output=None, workdir=None):
        """Starts the binary on `content` as its list, under the command
        `wrapper` if one is given, with standard output and standard error
        on the descriptor `output` if one is given and on pipes otherwise,
        in `workdir` (that of an earlier run) or a new directory; the process
        and its directory."""
        if workdir is None:
            workdir = tempfile.mkdtemp(prefix="quernfeld_e2e_")
            self.addCleanup(shutil.rmtree, workdir, True)
        if content is not None:
            if isinstance(content, str):
                content = content.encode()
            with open(os.path.join(workdir, "dl.txt"), "wb") as f:
                f.write(content)
        if prepare:
            prepare(workdir)
        environ = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        environ["http_proxy"] = self.fake.proxy
        environ.update(env or {})
        limit = None
        if max_files:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (max_files, max_files))
        proc = subprocess.Popen(list(wrapper) + [os.path.abspath(BINARY)], cwd=workdir, env=environ,
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE if output is None else output,
                                stderr=subprocess.PIPE if output is None else output,
                                preexec_fn=limit)
        return proc, workdir

    def assertFailed(self, run, link, message):
        self.assertIn("Failed to download " + link, run.entries)
        i = run.entries.index("Failed to download " + link)
        # Entries of other tasks, and of the list reader, may come between.
        self.assertIn("Message: " + message, run.entries[i + 1:])


class BatchTest(E2ETest):
    def test_good_and_failing_links(self):
        a = sample_bytes("a", 300_000)
        b = sample_bytes("b", 70_000)
        c = sample_bytes("c", 5)
        self.fake.add_video("AAAAAAAAAAA", "First video", body=a)
        self.fake.add_video("BBBBBBBBBBB", "Second video", body=b, type_="video/webm")
        self.fake.add_video("CCCCCCCCCCC", "Third video", body=c, type_="video/x-flv", sig=None)
        watch = "http://%s/watch?v=BBBBBBBBBBB&t=42s" % SERVICE_HOST
        embed = "https://%s/embed/CCCCCCCCCCC" % SERVICE_HOST
        content = ("AAAAAAAAAAA\r\n"
                   "  " + watch + "\t\r\n"
                   "\r\n"
                   "   \n"
                   "\u00a0\u3000\n"
                   "\r\n"
                   "short\n"
                   "unknownvid01\n"
                   + embed)  # the last line has no line feed
        run = self.run_list(content)

        self.assertEqual(run.status, 0, run.stderr)
        self.assertTrue(run.stdout.startswith(b"quernfeld\n"))
        # The list reader's entries come in list order; each task's come after
        # the line that started it, but the tasks' may fall anywhere between.
        reader = (["Start downloading...", "AAAAAAAAAAA", "  " + watch + "\t"]
                  + ["Ignoring blank line"] * 4 + ["short", "unknownvid01", embed])
        at = run.subsequence(reader + ["All downloads finished"])
        self.assertEqual(run.entries[-1], "All downloads finished")
        for line, vid in [("AAAAAAAAAAA", "AAAAAAAAAAA"), (watch, "BBBBBBBBBBB"),
                          (embed, "CCCCCCCCCCC"), ("short", "short")]:
            started = at[[i for i, e in enumerate(reader) if e.strip() == line][0]]
            self.assertIn("Found video id: '%s'" % vid, run.entries[started + 1:])
        self.assertFailed(run, "short", "findVideoID error=the video id must be at least 10 characters long")
        self.assertFailed(run, "unknownvid01", "parse video info failed, err='fail' response status "
                          "found in the server's answer, reason: 'Unknown video'")
        self.assertEqual(len([e for e in run.entries if e.startswith("Failed")]), 2, run.entries)
        self.assertFiles(run.outputs(), {"First video.mp4": a, "Second video.webm": b,
                                         "Third video.": c})

        infos = sorted(u for u in self.fake.seen() if "get_video_info" in u)
        self.assertEqual(infos, ["http://%s/get_video_info?video_id=%s" % (SERVICE_HOST, v)
                                 for v in ["AAAAAAAAAAA", "BBBBBBBBBBB", "CCCCCCCCCCC",
                                           "unknownvid01"]])
        streams = sorted(u for u in self.fake.seen() if "/s/" in u)
        self.assertEqual(streams, [
            "http://%s/s/AAAAAAAAAAA?id=AAAAAAAAAAA&signature=SIGx" % STREAM_HOST,
            "http://%s/s/BBBBBBBBBBB?id=BBBBBBBBBBB&signature=SIGx" % STREAM_HOST,
            "http://%s/s/CCCCCCCCCCC?id=CCCCCCCCCCC&signature=" % STREAM_HOST,
        ])

    def test_empty_and_blank_lists(self):
        run = self.run_list("")
        self.assertEqual((run.status, run.stdout), (0, b"quernfeld\n"))
        self.assertEqual(run.entries, ["Start downloading...", "All downloads finished"])
        self.assertFiles(run.outputs(), None)

        run = self.run_list(" \n\t\r\n\u00a0\n\r")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.entries, ["Start downloading..."] + ["Ignoring blank line"] * 4
                         + ["All downloads finished"])

    def test_fatal_paths(self):
        run = self.run_list(None)
        self.assertEqual((run.status, run.stdout), (1, b"quernfeld\n"))
        self.assertEqual(run.entries, ["Start downloading...",
                                       "open ./dl.txt: no such file or directory"])

        run = self.run_list(None, prepare=lambda d: os.mkdir(os.path.join(d, "dl.txt")))
        self.assertEqual(run.status, 1)
        self.assertEqual(run.entries, ["Start downloading...", "All downloads finished",
                                       "read ./dl.txt: is a directory"])

    def test_line_too_long_ends_reading_after_the_downloads(self):
        body = sample_bytes("x", 1000)
        self.fake.add_video("beforeLong1", "Before", body=body, piece=100, delay=0.02)
        self.fake.add_video("afterLong01", "After", body=body)
        run = self.run_list("beforeLong1\n" + "x" * 65536 + "\nafterLong01\n")
        self.assertEqual(run.status, 1)
        self.assertEqual(run.entries[-2:], ["All downloads finished",
                                            "read ./dl.txt: line too long (over 65535 bytes)"])
        self.assertFiles(run.outputs(), {"Before.mp4": body})
        self.assertEqual(self.fake.seen("http://%s/get_video_info?video_id=after" % SERVICE_HOST), [])

        run = self.run_list("y" * 65535)  # the longest line there may be
        self.assertEqual(run.status, 0)
        self.assertIn("Failed to download " + "y" * 65535, run.entries)


class TransferTest(E2ETest):
    def download(self, title="Clip", env=None, prepare=None, **stream):
        url = self.fake.add_video("vid00000001", title, **stream)
        run = self.run_list("vid00000001\n", env=env, prepare=prepare)
        self.assertEqual(run.status, 0, run.stderr)
        return run, url + "&signature=SIGx"

    def test_whole_bodies(self):
        small = sample_bytes("w", 200_000)
        # Over one of the largest reads (256 KiB), so that joined chunks
        # reach a read's end.
        large = sample_bytes("large", 1_100_000)
        for name, body, options in [
            ("no length", small, dict(length="none")),
            ("small pieces", small, dict(piece=1000)),
            # libcurl's count of bytes then includes the chunks' framing.
            ("chunked", small, dict(length="chunked", piece=16384)),
            ("chunked, odd pieces", small, dict(length="chunked", piece=20000)),
            ("nine redirects, ten requests", small, dict(redirects=9)),
            ("over a large read", large, dict()),
            ("over a large read, chunked", large, dict(length="chunked", piece=20000)),
        ]:
            with self.subTest(name):
                run, _ = self.download(body=body, **options)
                self.assertFiles(run.outputs(), {"Clip.mp4": body})
                self.assertNotIn("Failed to download vid00000001", run.entries)

    def test_a_piece_reaches_the_file_while_the_rest_waits(self):
        # 16 KiB is the most libcurl hands over at once; a read of exactly
        # that much may have a follower, and must not wait for one.
        body = sample_bytes("held", 3 * 16384)
        self.fake.add_video("vid00000001", "Clip", body=body, piece=16384, delay=3.0)
        proc, workdir = self.start_list("vid00000001\n")
        self.addCleanup(proc.kill)
        out = os.path.join(workdir, "output")
        deadline = time.monotonic() + 30
        while not files_being_written(proc.pid, out):
            self.assertLess(time.monotonic(), deadline, "no file of ./output open after 30 s")
            time.sleep(0.01)
        seen = time.monotonic()
        size = 0
        while size < 16384 and time.monotonic() < seen + 1.5:
            time.sleep(0.01)
            size = max(files_being_written(proc.pid, out) or [0])
        self.assertEqual(size, 16384)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertFiles(Run(subprocess.CompletedProcess([], 0, out, err), workdir).outputs(),
                         {"Clip.mp4": body})

    def test_empty_body_leaves_an_empty_file(self):
        run, _ = self.download(body=b"")
        self.assertFiles(run.outputs(), {"Clip.mp4": b""})

    def test_existing_file_is_truncated(self):
        def prepare(d):
            os.mkdir(os.path.join(d, "output"))
            with open(os.path.join(d, "output", "Clip.mp4"), "wb") as f:
                f.write(b"z" * 50_000)
        run, _ = self.download(body=b"short", prepare=prepare)
        self.assertFiles(run.outputs(), {"Clip.mp4": b"short"})

    def test_plain_file_where_the_directory_must_be(self):
        def prepare(d):
            with open(os.path.join(d, "output"), "wb") as f:
                f.write(b"not a directory")
        run, _ = self.download(body=b"data", prepare=prepare)
        self.assertFailed(run, "vid00000001", "mkdir ./output: not a directory")
        self.assertEqual(len(run.entries), 6, run.entries)  # no entry of the transfer's own

    def test_title_cannot_leave_the_directory_or_steer_the_terminal(self):
        run, _ = self.download(title="../up/\x1b[2Jx\x00y", body=b"data")
        self.assertFiles(run.outputs(), {".._up_\x1b[2Jx_y.mp4": b"data"})
        self.assertEqual(sorted(os.listdir(run.dir)), ["dl.txt", "output"])

        # C1 controls, encoded and as the lone byte that an 8-bit terminal
        # reads as CSI; other invalid bytes stay.
        self.fake.add_info("vid00000002", "status=fail&reason=" + "bad%1B%5B2J%0Aline%C2%9Bx%9B2Jy%FF")
        run = self.run_list("vid00000002\n")
        self.assertNotIn(b"\x1b", run.stderr)
        self.assertNotIn(b"\x9b", run.stderr)
        self.assertIn("Message: parse video info failed, err='fail' response status found in the "
                      "server's answer, reason: 'bad\ufffd[2J\ufffdline\ufffdx\ufffd2Jy\udcff'",
                      run.entries)

    def test_info_answer_over_the_cap(self):
        cap = 64 << 20
        self.fake.infos["bigAnswer01"] = Stream(body=b"status=ok&" + b"x" * cap, length="none")
        self.fake.infos["bigAnswer02"] = Stream(body=b"", length=cap + 1)
        self.fake.add_info("bigAnswer03", "status=ok&pad=" + "y" * (8 << 20))
        run = self.run_list("bigAnswer01\nbigAnswer02\nbigAnswer03\n")
        message = "getVideoInfo error=the video info answer is larger than 67108864 bytes"
        self.assertFailed(run, "bigAnswer01", message)
        self.assertFailed(run, "bigAnswer02", message)
        self.assertFailed(run, "bigAnswer03", "parse video info failed, err=no stream map found "
                          "in the server's answer")

    def test_info_answer_with_a_header_line_over_the_clients_limit(self):
        self.fake.infos["bigHeader01"] = Stream(raw=b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 200_000
                                                + b"\r\nContent-Length: 2\r\n\r\nok")
        run = self.run_list("bigHeader01\n")
        self.assertFailed(run, "bigHeader01", 'getVideoInfo error=Get "http://%s/get_video_info?'
                          'video_id=bigHeader01": the answer\'s header is larger than 100 KiB'
                          % SERVICE_HOST)

    def test_long_entries_arrive_whole(self):
        # Over PIPE_BUF each: a pipe may split such a write, and another
        # entry must not land inside it.
        reasons = {}
        for i in range(300):
            vid = "longEntry%03d" % i
            reasons[vid] = "%03d" % i + chr(ord("a") + i % 26) * 10_000
            self.fake.add_info(vid, "status=fail&reason=" + reasons[vid])
        run = self.run_list("".join(vid + "\n" for vid in reasons))
        for vid, reason in reasons.items():
            self.assertFailed(run, vid, "parse video info failed, err='fail' response status "
                              "found in the server's answer, reason: '%s'" % reason)


class OutputFilesTest(E2ETest):
    """What ./output holds after each way a run can go: a whole file under
    its final name or none, and what arrived of a failed one in NAME.part."""

    WHOLE = sample_bytes("whole", 300_000)
    OTHER = sample_bytes("other", 200_000)

    def later_info(self, vid, delay=0.5):
        """Holds back the info answer of `vid`, so that it comes after the
        others."""
        answer = self.fake.infos[vid]
        answer.piece, answer.delay = len(answer.body) // 2 + 1, delay

    def test_what_output_holds(self):
        whole, other = self.WHOLE, self.OTHER
        big = sample_bytes("big", 2_000_000)
        cut = dict(cut_at=150_000)
        # Each row: runs one after the other in one directory, each a list of
        # (video, title, body, stream options, info held back), and what
        # ./output holds after the last, byte for byte.
        rows = [
            ("success", [[("clip0000001", "Clip", whole, {}, False)]],
             {"Clip.mp4": whole}),
            ("a body that breaks off", [[("clip0000001", "Clip", whole, cut, False)]],
             {"Clip.mp4.part": whole[:150_000]}),
            ("a rerun that breaks off over a whole file",
             [[("clip0000001", "Clip", whole, {}, False)],
              [("clip0000001", "Clip", whole, cut, False)]],
             {"Clip.mp4": whole, "Clip.mp4.part": whole[:150_000]}),
            ("a later whole run replaces both",
             [[("clip0000001", "Clip", other, {}, False)],
              [("clip0000001", "Clip", whole, cut, False)],
              [("clip0000001", "Clip", whole, {}, False)]],
             {"Clip.mp4": whole}),
            ("one name, the first failing",
             [[("same0000001", "Same", other, dict(cut_at=50_000), False),
               ("same0000002", "Same", whole, {}, True)]],
             {"Same.mp4": whole}),
            ("one name, the first whole",
             [[("same0000001", "Same", whole, {}, False),
               ("same0000002", "Same", other, dict(cut_at=50_000), True)]],
             {"Same.mp4": whole}),
            ("one name, both at once, one failing",
             [[("same0000001", "Same", other, dict(cut_at=50_000, piece=10_000, delay=0.02), False),
               ("same0000002", "Same", whole, dict(piece=10_000, delay=0.02), False)]],
             {"Same.mp4": whole}),
            # A long body is in its part file from the start, a short one
            # only at its end: the short one that lands replaces the other's.
            ("one name, a long one failing, then a short one",
             [[("same0000001", "Same", big, dict(cut_at=500_000), False),
               ("same0000002", "Same", other, {}, True)]],
             {"Same.mp4": other}),
            # The copies wait for the first before they resolve, and are
            # then refused as the copies of a name are.
            ("one link three times",
             [[("same0000003", "Same", whole, dict(piece=10_000, delay=0.02), False)] * 3],
             {"Same.mp4": whole}),
        ]
        for name, runs, want in rows:
            with self.subTest(name):
                workdir = None
                for videos in runs:
                    for vid, title, body, options, held in videos:
                        self.fake.add_video(vid, title, body=body, **options)
                        if held:
                            self.later_info(vid)
                    run = self.run_list("".join(v[0] + "\n" for v in videos), workdir=workdir)
                    self.assertEqual(run.status, 0)
                    workdir = run.dir
                self.assertFiles(run.outputs(), want)
                failed = [e for e in run.entries if e.startswith("Failed to download")]
                if name == "one name, the first whole":
                    self.assertFailed(run, "same0000002", "open ./output/Same.mp4: another "
                                      "download of this run wrote that file")
                elif name.startswith("one name"):
                    self.assertEqual(len(failed), 1, run.entries)
                elif name == "one link three times":
                    self.assertEqual(failed, ["Failed to download same0000003"] * 2)
                    self.assertEqual(run.entries.count("Message: open ./output/Same.mp4: another "
                                                       "download of this run wrote that file"), 2)
                    self.assertEqual(run.entries.count("Found video id: 'same0000003'"), 3)

    def test_a_final_name_that_is_a_directory(self):
        # The rename fails: short and long bodies alike keep what arrived.
        small, large = sample_bytes("s", 100_000), sample_bytes("l", 1_200_000)
        self.fake.add_video("small000001", "Small", body=small)
        self.fake.add_video("large000001", "Large", body=large)

        def prepare(d):
            for name in ("Small.mp4", "Large.mp4"):
                os.makedirs(os.path.join(d, "output", name))
        run = self.run_list("small000001\nlarge000001\n", prepare=prepare)
        self.assertEqual(run.status, 0)
        out = os.path.join(run.dir, "output")
        parts = {}
        for name in ("Small.mp4.part", "Large.mp4.part"):
            with open(os.path.join(out, name), "rb") as f:
                parts[name] = f.read()
        self.assertFiles(parts, {"Small.mp4.part": small, "Large.mp4.part": large})

    def test_another_run_in_the_same_directory(self):
        # A second run whose short download of the same name fails must not
        # take the file that the first run is writing.
        big, small = sample_bytes("big", 2_000_000), sample_bytes("small", 100_000)
        self.fake.add_video("bigg0000001", "Same", body=big, piece=100_000, delay=0.1)
        self.fake.add_video("smal0000001", "Same", body=small, cut_at=50_000)
        first, workdir = self.start_list("bigg0000001\n")
        self.addCleanup(first.kill)
        deadline = time.monotonic() + 30
        working = os.path.join(workdir, "output", "Same.mp4.*.part")
        while not glob.glob(working):
            self.assertLess(time.monotonic(), deadline, "the first run wrote no file in 30 s")
            time.sleep(0.05)
        second = self.run_list("smal0000001\n", workdir=workdir)
        self.assertEqual(second.status, 0)
        out, err = first.communicate(timeout=60)
        run = Run(subprocess.CompletedProcess([], first.returncode, out, err), workdir)
        self.assertEqual(run.status, 0)
        self.assertNotIn("Failed to download bigg0000001", run.entries)
        self.assertFiles(run.outputs(), {"Same.mp4": big}, others=True)

    def test_interrupted_run_leaves_only_part_files(self):
        # Short bodies are written without a name until they end, long ones
        # under their part names from the start: both keep what arrived.
        bodies = {"intr%07d" % i: sample_bytes("intr%d" % i, 400_000 if i % 2 else 1_500_000)
                  for i in range(20)}
        for vid, body in bodies.items():
            self.fake.add_video(vid, vid, body=body, piece=20_000, delay=0.1)
        proc, workdir = self.start_list("".join(v + "\n" for v in bodies))
        self.addCleanup(proc.kill)
        out = os.path.join(workdir, "output")
        deadline = time.monotonic() + 30
        # Half-way: every download has bytes in its file.
        while True:
            sizes = files_being_written(proc.pid, out)
            if len(sizes) == len(bodies) and all(sizes):
                break
            self.assertLess(time.monotonic(), deadline, "not half-way after 30 s: %r" % sizes)
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=10)
        run = Run(subprocess.CompletedProcess([], proc.returncode, stdout, stderr), workdir)
        # Dead of the signal, as a shell needs to stop a loop (its $? is 130).
        self.assertEqual(run.status, -signal.SIGINT)
        self.assertIn("Interrupted: 20 downloads did not finish", run.entries)
        self.assertNotIn("All downloads finished", run.entries)
        outputs = run.outputs()
        self.assertIsNotNone(outputs, "no ./output")
        self.assertEqual(sorted(outputs), sorted(v + ".mp4.part" for v in bodies))
        for vid, body in bodies.items():
            data = outputs[vid + ".mp4.part"]
            self.assertTrue(0 < len(data) < len(body) and body.startswith(data), vid)


class ScaleTest(E2ETest):
    def test_many_links_at_once(self):
        count = 300
        bodies = {}
        for i in range(count):
            vid = "many%07d" % i
            bodies["Video %d.mp4" % i] = sample_bytes(vid, 20_000 + i)
            # First pieces of 16 KiB, many at once: each engine thread's
            # buffer for them passes from one transfer to the next.
            self.fake.add_video(vid, "Video %d" % i, body=bodies["Video %d.mp4" % i],
                                piece=16384, delay=0.05)
        run = self.run_list("".join("many%07d\n" % i for i in range(count)))
        self.assertEqual(run.status, 0)
        self.assertFiles(run.outputs(), bodies)
        self.assertFalse([e for e in run.entries if e.startswith("Failed")])

    def test_load_of_2000_links(self):
        # The HTTP threads hand their libcurl handles from one request to the
        # next: requests that ended every which way come between good ones.
        count = 2_000
        expected, failing = {}, set()
        lines = []
        for i in range(count):
            vid = "load%07d" % i
            body = sample_bytes(vid, 16_000 + i)
            if i % 10 == 3:
                vid = "gone%07d" % i  # the service does not know it
                failing.add(vid)
            elif i % 15 == 7:
                self.fake.add_video(vid, "Load %d" % i, body=b"", status=404)
                failing.add(vid)
            elif i % 20 == 11:
                self.fake.add_video(vid, "Load %d" % i, loop=True)
                failing.add(vid)
            elif i % 25 == 13:
                self.fake.add_video(vid, "Load %d" % i, body=body, cut_at=5_000)
                expected["Load %d.mp4.part" % i] = body[:5_000]
                failing.add(vid)
            else:
                self.fake.add_video(vid, "Load %d" % i, body=body, redirects=i % 3)
                expected["Load %d.mp4" % i] = body
            lines.append(vid)
        run = self.run_list("\n".join(lines) + "\n", timeout=600)
        self.assertEqual(run.status, 0)
        self.assertFiles(run.outputs(), expected)
        failed = [e[len("Failed to download "):] for e in run.entries
                  if e.startswith("Failed to download ")]
        self.assertEqual(sorted(failed), sorted(failing))

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 6,
                     "needs 6 CPUs, on which the work spreads from the first threads to all")
    def test_large_bodies_spread_the_links_over_more_threads(self):
        # Small downloads start on a few threads; the large bodies at the
        # head of the list make the work spread over all of them, and
        # downloads that wait on the first threads, before or after their
        # info answer, go on on others.
        expected, lines = {}, []
        for i in range(400):
            vid = "wide%07d" % i
            body = sample_bytes(vid, (3 << 19) if i < 6 else 20_000 + i)
            self.fake.add_video(vid, "Wide %d" % i, body=body, piece=32768, delay=0.01)
            expected["Wide %d.mp4" % i] = body
            lines.append(vid)
        run = self.run_list("\n".join(lines) + "\n", timeout=300)
        self.assertEqual(run.status, 0)
        self.assertFalse([e for e in run.entries if e.startswith("Failed")])
        self.assertFiles(run.outputs(), expected)

    def test_more_downloads_than_descriptors(self):
        # Each running download holds a socket and a file: 300 at once do
        # not fit in 200 descriptors, so some must wait for others. The
        # bodies of 1 MiB at the head of the list make the work spread over
        # every thread, where there are more CPUs than the first threads,
        # while most downloads still wait: the threads' shares of the
        # descriptors change under them.
        content, expected = self.add_large_then_small("fds", 300, 1 << 20, small_piece=2_000,
                                                      delay=0.01)
        run = self.run_list(content, max_files=200)
        self.assertEqual(run.status, 0)
        failed = [e for e in run.entries if e.startswith("Failed")]
        self.assertFalse(failed, failed[:5])
        self.assertFiles(run.outputs(), expected)


SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def trusting(bundle):
    """A wrapper that runs a command with `bundle` in place of the system's
    trust store, in a mount namespace of its own: nothing else sees it."""
    return ["unshare", "-m", "sh", "-c",
            'mount --bind "$0" %s && exec "$@"' % SYSTEM_BUNDLE, bundle]


def one_cpu():
    """A wrapper that runs a command on one CPU: one HTTP thread, which took
    64 requests at a time when the count in flight was fixed."""
    return ["taskset", "-c", str(min(os.sched_getaffinity(0)))]


class NetworkTest(E2ETest):
    """The network as users have it: TLS, long round trips, paced streams."""

    def test_tls_streams_are_verified(self):
        if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("a private trust store needs a mount namespace")
        certs = tempfile.mkdtemp(prefix="quernfeld_ca_")
        self.addCleanup(shutil.rmtree, certs, True)
        trusted = make_ca(certs, "Test CA")
        unknown = make_ca(certs, "Unknown CA")
        good_port = self.fake.start_tls(*make_server_cert(certs, "good", trusted))
        bad_port = self.fake.start_tls(*make_server_cert(certs, "bad", unknown))
        bundle = os.path.join(certs, "bundle.crt")
        with open(bundle, "wb") as out:
            for path in (SYSTEM_BUNDLE, trusted[0]):
                with open(path, "rb") as f:
                    out.write(f.read())
        body = sample_bytes("tls", 300_000)
        self.fake.add_video("tlsGood0001", "Over TLS", body=body, tls_port=good_port)
        bad = self.fake.add_video("tlsBad00001", "Unknown CA", body=body, tls_port=bad_port)
        run = self.run_list("tlsGood0001\ntlsBad00001\n", wrapper=trusting(bundle))
        self.assertEqual(run.status, 0, run.stderr)
        self.assertFiles(run.outputs(), {"Over TLS.mp4": body})
        self.assertFailed(run, "tlsBad00001", 'Get "%s&signature=SIGx": SSL certificate problem: '
                          "unable to get local issuer certificate" % bad)
        self.assertEqual(len([e for e in run.entries if e.startswith("Failed")]), 1, run.entries)

    def timed_run(self, lines, **options):
        start = time.monotonic()
        run = self.run_list("".join(line + "\n" for line in lines), **options)
        elapsed = time.monotonic() - start
        self.assertEqual(run.status, 0)
        failed = [e for e in run.entries if e.startswith("Failed")]
        self.assertFalse(failed, failed[:4])
        return run, elapsed

    def test_long_round_trips_are_covered(self):
        # 100 ms there and back for every exchange; each link takes five:
        # its info, and its stream behind three redirects. All at once the
        # round trips add 0.5 s to the same list without them; 64 at a time
        # they added over 1.5 s. A host's first 8 at once, doubling each
        # round trip of its answers, add two of those (0.4 s each behind
        # the redirects): 0.86 to 0.9 s. (Timed against that list, not
        # alone, so that a slow build's own time does not count.)
        relay = DelayRelay(("127.0.0.1", self.fake.server.server_address[1]), 0.05)
        relay.start()
        self.addCleanup(relay.stop)
        ids = ["rtt%08d" % i for i in range(200)]
        body = sample_bytes("rtt", 10_000)
        for vid in ids:
            self.fake.add_video(vid, vid, body=body, redirects=3)
        _, direct = self.timed_run(ids, wrapper=one_cpu())
        run, delayed = self.timed_run(ids, env={"http_proxy": relay.proxy}, wrapper=one_cpu())
        self.assertFiles(run.outputs(), {vid + ".mp4": body for vid in ids})
        self.assertLess(delayed - direct, 1.4)

    def test_paced_streams_all_run_at_once(self):
        # Each stream takes 3 s, paced by the service; 64 at a time the
        # list took five times that.
        ids = ["paced%06d" % i for i in range(300)]
        body = sample_bytes("paced", 3_000)
        for vid in ids:
            self.fake.add_video(vid, vid, body=body, piece=100, delay=0.1)
        run, elapsed = self.timed_run(ids, wrapper=one_cpu())
        self.assertFiles(run.outputs(), {vid + ".mp4": body for vid in ids})
        self.assertLess(elapsed, 5.5)


class FaultTest(E2ETest):
    """The service, the network and the disk misbehaving on purpose."""

    TARGET = "http://%s/s/vid00000001?id=vid00000001&signature=SIGx" % STREAM_HOST

    def task_entries(self, run):
        """The entries of the one download, after its ID was found."""
        i = run.entries.index("Found video id: 'vid00000001'")
        self.assertEqual(run.entries[-1], "All downloads finished")
        return run.entries[i + 1:-1]

    def failure(self, cause, first=None, error_url=None):
        """The entries of a transfer that failed with `cause`, at `error_url`
        (a pattern) when it is not the stream's own address."""
        error = 'Get "%s": %s' % (error_url or re.escape(self.TARGET), cause)
        first = first or "Http.Get\nerror: %s\ntarget: %s" % (error, re.escape(self.TARGET))
        return [first, "Failed to download vid00000001", "Message: " + error]

    def test_stream_faults(self):
        body = sample_bytes("fault", 100_000)
        bad_answer = re.escape("reading answer: non 200[code=500] status code received: "
                               "'500 Internal Server Error'")
        cases = [
            ("reset before the answer", dict(reset=True),
             self.failure("Recv failure: Connection reset by peer"), None),
            ("reset in the body", dict(body=body, reset_at=30_000),
             self.failure("Recv failure: Connection reset by peer",
                          first="download video err= Get \"%s\": Recv failure: Connection reset "
                                "by peer" % re.escape(self.TARGET)), "prefix"),
            ("not HTTP", dict(raw=b"hello world\r\n"),
             self.failure("Received HTTP/0.9 when not allowed"), None),
            ("status line alone", dict(raw=b"HTTP/1.1 200 OK\r\n"),
             self.failure("the answer ended inside its headers"), None),
            ("status line and no headers", dict(raw=b"HTTP/1.1 200 OK\r\n\r\nbody bytes"),
             [], {"Clip.mp4": b"body bytes"}),
            ("length over the body", dict(body=body, cut_at=40_000),
             self.failure("transfer closed with 60000 bytes remaining to read",
                          first="download video err= Get \"%s\": transfer closed with 60000 "
                                "bytes remaining to read" % re.escape(self.TARGET)),
             {"Clip.mp4.part": body[:40_000]}),
            ("length under the body", dict(body=body, length=1_000), [],
             {"Clip.mp4": body[:1_000]}),
            ("500", dict(body=b"oops", status=500),
             [bad_answer, "Failed to download vid00000001",
              "Message: non 200 status code received"], None),
            ("redirect loop", dict(loop=True), self.failure(r"Maximum \(9\) redirects followed"),
             None),
            ("too many redirects", dict(body=b"x", redirects=10),
             self.failure(r"Maximum \(9\) redirects followed",
                          error_url=r"http://%s/r/1/s/vid00000001\?id=vid00000001&signature=SIGx"
                          % re.escape(STREAM_HOST)), None),
        ]
        # Lengths that cannot be held: refused before a byte is written,
        # instead of reading to the close and keeping what came as whole.
        for length, cause in [
                ("18446744073709551616", "invalid Content-Length header in the answer: "
                                         "'18446744073709551616'"),
                ("9223372036854775808", "invalid Content-Length header in the answer: "
                                        "'9223372036854775808'"),
                ("12x", "invalid Content-Length header in the answer: '12x'"),
                ("5\r\nContent-Length: 6", "conflicting Content-Length headers in the answer: "
                                          "'5' and '6'")]:
            raw = b"HTTP/1.1 200 OK\r\nContent-Length: %s\r\n\r\n%s" % (
                length.encode(), body[:50_000])
            cases.append(("Content-Length " + length.split("\r")[0], dict(raw=raw),
                          self.failure(re.escape(cause)), None))
        # Answers whose header breaks libcurl's limits: one line over 100
        # KiB, and a block of lines over 300 KiB in all.
        for name, header, limit in [
                ("a header line over the client's limit", b"X-Big: " + b"a" * 200_000 + b"\r\n",
                 100),
                ("a header block over the client's limit",
                 b"".join(b"X-H%d: %s\r\n" % (i, b"b" * 1000) for i in range(400)), 300)]:
            raw = b"HTTP/1.1 200 OK\r\n" + header + b"Content-Length: 2\r\n\r\nok"
            cases.append((name, dict(raw=raw), self.failure(
                "the answer's header is larger than %d KiB" % limit), None))
        for name, options, entries, outputs in cases:
            with self.subTest(name):
                self.fake.add_video("vid00000001", "Clip", **options)
                run = self.run_list("vid00000001\n")
                self.assertEqual(run.status, 0)
                got = self.task_entries(run)
                self.assertEqual(len(got), len(entries), got)
                for want, entry in zip(entries, got):
                    self.assertRegex(entry, "^" + want + "$")
                if outputs == "prefix":
                    data = (run.outputs() or {}).get("Clip.mp4.part", b"")
                    self.assertTrue(0 < len(data) <= 30_000 and body.startswith(data),
                                    "%d bytes in Clip.mp4.part" % len(data))
                else:
                    self.assertFiles(run.outputs(), outputs)

    def test_network_faults(self):
        # A host name that does not resolve: asked for directly, past the proxy.
        self.fake.add_info("vid00000001", info_answer("Clip", [[
            ("quality", "q"), ("type", "video/mp4"), ("url", "http://nohost.invalid/x?a=1")]]))
        run = self.run_list("vid00000001\n", env={"no_proxy": "nohost.invalid"})
        self.TARGET = "http://nohost.invalid/x?a=1&signature="
        self.assertEqual(self.task_entries(run),
                         [e.replace("\\", "") for e in
                          self.failure("Could not resolve host: nohost.invalid")])
        self.assertFiles(run.outputs(), None)

        # Nothing listens where the stream should be.
        self.fake.add_info("vid00000001", info_answer("Clip", [[
            ("quality", "q"), ("type", "video/mp4"), ("url", "http://127.0.0.1:1/x?a=1"),
            ("sig", "S")]]))
        run = self.run_list("vid00000001\n", env={"no_proxy": "127.0.0.1"})
        self.TARGET = "http://127.0.0.1:1/x?a=1&signature=S"
        got = self.task_entries(run)
        want = self.failure(r"Failed to connect to 127.0.0.1 port 1 after \d+ ms: "
                            r"Couldn't connect to server")
        self.assertEqual(len(got), len(want), got)
        for pattern, entry in zip(want, got):
            self.assertRegex(entry, "^" + pattern + "$")
        self.assertFiles(run.outputs(), None)

        # Nothing listens where the service should be.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        run = self.run_list("vid00000001\n", env={"http_proxy": "http://127.0.0.1:%d" % port})
        self.assertEqual(run.status, 0)
        got = self.task_entries(run)
        self.assertEqual(got[0], "Failed to download vid00000001")
        self.assertRegex(got[1], r'^Message: getVideoInfo error=Get "http://%s/get_video_info\?'
                         r'video_id=vid00000001": Failed to connect to 127.0.0.1 port %d after \d+ '
                         r"ms: Couldn't connect to server$" % (re.escape(SERVICE_HOST), port))

    def test_disk_full(self):
        error = "write ./output/Clip.mp4.part: no space left on device"
        # A body of no announced length sets no space aside, so its writes
        # fail where the disk does. Pieces of 16 KiB with a pause after each
        # are written once libcurl is done reading, outside its callbacks, and
        # fail there.
        for name, stream in [("whole body", {}), ("one piece at a time", dict(piece=16384, delay=0.05))]:
            with self.subTest(name):
                self.fake.add_video("vid00000001", "Clip", body=b"z" * (2 << 20), length="none",
                                    **stream)
                run = self.run_list("vid00000001\n", prepare=self.small_disk(1))
                self.assertEqual(self.task_entries(run), ["download video err= " + error,
                                                          "Failed to download vid00000001",
                                                          "Message: " + error])
                part = (run.outputs() or {}).get("Clip.mp4.part", b"")
                self.assertTrue(0 < len(part) < 2 << 20 and set(part) == {ord("z")}, len(part))

    def small_disk(self, mib):
        """A `prepare` that mounts a tmpfs of `mib` MiB as ./output; the
        test is skipped where that cannot be done."""
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")

        def prepare(d):
            out = os.path.join(d, "output")
            os.mkdir(out)
            done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % mib, "tmpfs", out],
                                  stderr=subprocess.PIPE)
            if done.returncode != 0:
                self.skipTest("cannot mount a tmpfs: %s" % done.stderr.decode().strip())
            # Cleanups run last first: unmounted before the directory goes.
            self.addCleanup(subprocess.run, ["umount", out])
        return prepare

    def test_a_full_disk_fails_downloads_up_front(self):
        streams = {"fullDisk%03d" % i: sample_bytes("full%d" % i, 8 << 20) for i in range(6)}
        for vid, body in streams.items():
            self.fake.add_video(vid, vid, body=body, piece=1 << 20, delay=0.05)
        run = self.run_list("".join(v + "\n" for v in streams), prepare=self.small_disk(16))
        outputs = run.outputs()
        complete = [v for v in streams if outputs.get(v + ".mp4") == streams[v]]
        self.assertGreaterEqual(len(complete), 1, run.entries)
        for vid in set(streams) - set(complete):
            self.assertFailed(run, vid, "write ./output/%s.mp4.part: no space left on device" % vid)
            # Up front: not a byte written, so the space went to the others.
            self.assertNotIn(vid + ".mp4", outputs)
            self.assertEqual(len(outputs.get(vid + ".mp4.part", b"")), 0, vid)

    def test_a_lying_length_holds_one_step(self):
        honest = sample_bytes("honest", 4 << 20)
        # Announces 30 MiB, sends 100 KB over four seconds, then closes.
        self.fake.add_video("liarLength1", "Liar", body=b"l" * 100_000, length=30 << 20,
                            piece=25_000, delay=1.0)
        self.fake.add_video("honestOne01", "Honest", body=honest, piece=256 << 10, delay=0.05)
        # The liar's answer comes first and sets its space aside first.
        answer = self.fake.infos["honestOne01"]
        answer.piece, answer.delay = len(answer.body) // 2 + 1, 0.3
        run = self.run_list("liarLength1\nhonestOne01\n", prepare=self.small_disk(32))
        self.assertFiles(run.outputs(), {"Honest.mp4": honest}, others=True)
        self.assertNotIn("Failed to download honestOne01", run.entries)
        self.assertIn("Failed to download liarLength1", run.entries)

    def test_awkward_titles(self):
        long_title = "t" * 300
        cases = [
            ("", ".mp4"),
            ("..", "...mp4"),
            ("a\x1b[2J\x07b", "a\x1b[2J\x07b.mp4"),
            ("caf\udcff", "caf\udcff.mp4"),  # an invalid byte, kept in the name
        ]
        for i, (title, name) in enumerate(cases):
            self.fake.add_video("title%06d" % i, "", body=b"data %d" % i)
            entry = [("quality", "q"), ("type", "video/mp4"),
                     ("url", "http://%s/s/title%06d?id=title%06d" % (STREAM_HOST, i, i))]
            self.fake.add_info("title%06d" % i, "status=ok&author=a&title=%s&"
                               "url_encoded_fmt_stream_map=%s" % (
                                   urllib.parse.quote_plus(title.encode("utf-8", "surrogateescape")),
                                   urllib.parse.quote_plus(urllib.parse.urlencode(entry))))
        # Over ext4's 255 bytes a name: the title is cut between characters
        # so that the name and its longest suffix (".TOKEN.part") fit, and an
        # entry names the file.
        long_titles = [
            ("titleLong01", long_title, "t" * 237),
            ("titleLong02", "\u3042" * 100, "\u3042" * 79),
            ("titleLong03", "\U0001F600" * 70, "\U0001F600" * 59),
            ("titleLong04", "x" * 236 + "e\u0301" * 3, "x" * 236),
            ("titleLong05", "y" * 237, "y" * 237),  # at the limit: as it is
        ]
        for vid, title, _ in long_titles:
            self.fake.add_video(vid, title, body=b"long " + vid.encode())
        run = self.run_list("".join("title%06d\n" % i for i in range(len(cases)))
                            + "".join(v + "\n" for v, _, _ in long_titles))
        self.assertEqual(run.status, 0)
        self.assertNotIn(b"\x1b", run.stderr)
        self.assertFalse([e for e in run.entries if e.startswith("Failed")], run.entries)
        for vid, title, kept in long_titles:
            shortened = "File name too long, saving %s as ./output/%s.mp4" % (vid, kept)
            self.assertEqual(shortened in run.entries, kept != title, vid)
        outputs = {n.encode("utf-8", "surrogateescape"): v for n, v in run.outputs().items()}
        want = {name.encode("utf-8", "surrogateescape"): b"data %d" % i
                for i, (_, name) in enumerate(cases)}
        want.update({(kept + ".mp4").encode(): b"long " + vid.encode()
                     for vid, _, kept in long_titles})
        self.assertFiles(outputs, want)

    def test_awkward_list_files(self):
        self.fake.add_video("plainVideo1", "Plain", body=b"p")
        run = self.run_list(b"abc\x00defghij\n\xff\xfe\xc3 wrong\n" + b"\n" * 100_000
                            + b"plainVideo1")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.entries.count("Ignoring blank line"), 100_000)
        self.assertIn("abc\ufffddefghij", run.entries)
        self.assertFailed(run, "abc\ufffddefghij", 'getVideoInfo error=Get "http://%s/get_video_info?'
                          'video_id=abc\ufffddefghij": invalid control character in URL'
                          % SERVICE_HOST)
        self.assertIn("Failed to download \udcff\udcfe\udcc3 wrong", run.entries)
        self.assertFiles(run.outputs(), {"Plain.mp4": b"p"})


ERASE = b"\x1b[2K\x1b[1A"
BAR_LINE = re.compile(r"^(.*) \[([=>-]{68})\] ([ \d]{3})%$")


def drawings(stdout):
    """The drawings after the banner, each a list of (label, value) bars,
    checked for the erase sequences and the shape of every line."""
    assert stdout.startswith(b"quernfeld\n"), stdout[:40]
    rest = stdout[len(b"quernfeld\n"):]
    out = []
    while rest:
        erased = 0
        while rest.startswith(ERASE):
            rest = rest[len(ERASE):]
            erased += 1
        assert erased == (len(out[-1]) if out else 0), "erased %d lines" % erased
        end = rest.find(b"\x1b")
        chunk, rest = (rest, b"") if end < 0 else (rest[:end], rest[end:])
        assert chunk.endswith(b"\n"), chunk[-80:]
        bars = []
        for line in chunk.decode("utf-8").split("\n")[:-1]:
            m = BAR_LINE.match(line)
            assert m, repr(line)
            value = int(m.group(3))
            filled = int(70 * ((value / 100 * 100) / 100))
            cells = ["-"] * 70
            cells[:filled] = "=" * filled
            if 0 < filled < 70:
                cells[filled - 1] = ">"
            assert m.group(2) == "".join(cells)[1:-1], line
            bars.append((m.group(1), value))
        out.append(bars)
    return out


class DisplayTest(E2ETest):
    def test_bars_are_redrawn_in_place(self):
        body = sample_bytes("slow", 200_000)
        for vid, title in [("slowVideo01", "A slow video with a long title"),
                           ("slowVideo02", "Two\x1b[31m"), ("slowVideo03", "")]:
            # 60 pieces: fewer than the 100 values, and yet the bar ends at 100
            self.fake.add_video(vid, title, body=body[:60_000], piece=1_000, delay=0.005)
        self.fake.add_video("missing0001", "Not there", body=b"", status=404)
        run = self.run_list("slowVideo01\nslowVideo02\nunresolved\nslowVideo03\nmissing0001\n")
        self.assertEqual(run.status, 0)
        draws = drawings(run.stdout)
        self.assertGreater(len(draws), 20)
        last = draws[-1]
        self.assertEqual(sorted(label for label, _ in last),
                         ["...", "A slow video with a ...", "Not there...", "Two\ufffd[31m..."])
        for earlier, later in zip(draws, draws[1:]):
            self.assertLessEqual(len(earlier), len(later))
            for (label, value), (label2, value2) in zip(earlier, later):
                self.assertEqual(label, label2)
                self.assertLessEqual(value, value2)
        # The last drawing, made after every download ended, shows the final
        # values.
        self.assertEqual(dict(last), {"Not there...": 0, "...": 100,
                                      "A slow video with a ...": 100, "Two\ufffd[31m...": 100})

    def test_nothing_but_the_banner_without_bars(self):
        run = self.run_list("")
        self.assertEqual(run.stdout, b"quernfeld\n")
        run = self.run_list("unresolved\n")
        self.assertEqual(run.stdout, b"quernfeld\n")


if __name__ == "__main__":
    unittest.main()
