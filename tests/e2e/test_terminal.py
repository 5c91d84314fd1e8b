"""The display as a person sees it: the binary in a pseudo-terminal, with the
log on the same terminal, and every byte it writes fed to a VT emulator
(pyte) that keeps its scrollback. The checks read the emulator's screen and
history, not the bytes."""

import fcntl
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import struct
import sys
import tempfile
import termios
import time
import unittest

import pyte

sys.path.insert(0, os.path.dirname(__file__))
from fake_service import sample_bytes  # noqa: E402
from test_e2e import BINARY, E2ETest  # noqa: E402

ENTRY = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")
BAR = re.compile(r"^(.*\.\.\.) \[[=>-]*\] +(\d+)%$")
# A bar's line, its title cut or not: its percentage stays to the last.
BAR_END = re.compile(r"\d+%$")
# The batch line: the counts, then parts apart by " · ", the bytes first.
# While the list is still being read, the total and the waiting count are
# floors ("of 3+ done", "2+ waiting").
BATCH = re.compile(r"^([\d,]+) of ([\d,]+)\+? done, ([\d,]+) failed(?:, ([\d,]+) running)?"
                   r"(?:, ([\d,]+)\+? waiting)?((?: · [^·]*)*)$")
SHOWING = re.compile(r"^showing (\d+) of ([\d,]+)$")
# Each part the batch line can hold, whole: the counts, in the shortened
# forms of a narrow window too, then the parts after them.
COUNTS = re.compile(r"[\d,]+(?: of [\d,]+\+? done|/[\d,]+\+? done|/[\d,]+\+?)"
                    r"(?:, [\d,]+ failed)?(?:, [\d,]+ running)?(?:, [\d,]+\+? waiting)?")
UNIT = r"[\d.]+ (?:B|KiB|MiB|GiB)"
# The links not sized, or the least of them while the list is being read.
UNKNOWN = r"(?:, [\d,]+\+? sizes unknown|, more to come)?"
CLOCK = r"\d+:\d\d(?::\d\d)?"
PART = re.compile("|".join([
    "the service asks to wait",
    UNIT,
    r"[\d.]+ of [\d.]+ (?:B|KiB|MiB|GiB)" + UNKNOWN,
    UNIT + r" of at least [\d.]+" + UNKNOWN,
    r"showing [\d,]+ of [\d,]+",
    UNIT + "/s",
    "about " + CLOCK + " left",
    "took " + CLOCK,
    UNIT + "/s on average",
]))


def whole_parts(line):
    """Whether `line` is a batch line of whole parts, the counts first."""
    first, *rest = line.split(" · ")
    return bool(COUNTS.fullmatch(first)) and all(PART.fullmatch(p) for p in rest)


def parts(batch):
    """The parts of a batch line after its counts."""
    return batch.group(6).split(" · ")[1:]


def binary(n):
    """`n` bytes as the batch line writes them."""
    if n < 1024:
        return "%d B" % n
    for unit in ["KiB", "MiB", "GiB"]:
        n /= 1024
        if round(n, 1) < 1024:
            return "%.1f %s" % (n, unit)


class Terminal:
    """A pseudo-terminal whose output goes, byte for byte, to a pyte screen
    with a scrollback."""

    def __init__(self, columns, rows):
        self.master, self.slave = pty.openpty()
        self.screen = pyte.HistoryScreen(columns, rows, history=1_000_000)
        self.stream = pyte.ByteStream(self.screen)
        self._set_size(columns, rows)

    def _set_size(self, columns, rows):
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def pump(self, timeout, each_line=None):
        """Feeds what arrives within `timeout` seconds; False once every
        writer has closed the terminal. With `each_line`, feeds the bytes a
        line at a time and calls each_line() after each line, so that a
        state that the rest of the same read overwrites is seen too."""
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(self.master, 1 << 16)
        except OSError:  # EIO: the slave side is closed
            return False
        if each_line is None:
            self.stream.feed(data)
            return bool(data)
        *lines, rest = data.split(b"\n")
        for line in lines:
            self.stream.feed(line + b"\n")
            each_line()
        self.stream.feed(rest)
        return True

    def resize(self, columns, rows, pid):
        """Resizes the window. The program hears of the new size first, and
        the emulator takes it once the program has drawn at it (every 10 ms):
        a real terminal takes it at once, and a drawing made for the old
        size that is still on its way then wraps at the new one, a race of
        the terminal's that no program can see."""
        self._set_size(columns, rows)
        os.kill(pid, signal.SIGWINCH)
        deadline = time.monotonic() + 0.2
        while time.monotonic() < deadline and self.pump(0.01):
            pass
        self.screen.resize(rows, columns)

    def rows(self, line):
        return "".join(line[x].data for x in range(self.screen.columns)).rstrip()

    def history(self):
        return [self.rows(line) for line in self.screen.history.top]

    def display(self):
        return [line.rstrip() for line in self.screen.display]


def logical_lines(rows, columns):
    """Rows joined where a line was wrapped: a row of text filled to the last
    column runs on into the next. A bar fills its row and ends there."""
    out, cont = [], False
    for row in rows:
        if cont:
            out[-1] += row
        else:
            out.append(row)
        cont = len(row) >= columns and not (BAR.match(row) or BATCH.match(row))
    return out


class TerminalTest(E2ETest):
    def run_in_terminal(self, content, columns, rows, during=None, timeout=90, prepare=None):
        """Runs the binary on `content` with standard output and standard
        error on one terminal of `columns` × `rows`. `during(terminal, pid)`
        is called once the first bar is on the screen."""
        term = Terminal(columns, rows)
        proc, workdir = self.start_list(content, env={"TERM": "xterm"}, output=term.slave,
                                        prepare=prepare)
        os.close(term.slave)
        deadline = time.monotonic() + timeout
        try:
            while term.pump(0.05):
                self.assertLess(time.monotonic(), deadline, "the run took too long")
                if during and any(BAR_END.search(line) for line in term.display()):
                    during(term, proc.pid)
                    during = None
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            os.close(term.master)
        self.assertEqual(proc.returncode, 0)
        return term, workdir

    def check_screen(self, term, expected_entries, bars):
        """The final screen and the scrollback, read from top to bottom: the
        banner, every log entry (each link's in their order), then the last
        drawing and nothing else: the batch line, then each bar once and at
        its value. Nothing of an earlier drawing is left anywhere. Returns
        the bars shown and the batch line's match."""
        columns = term.screen.columns
        lines = [line for line in logical_lines(term.history() + term.display(), columns) if line]
        self.assertEqual(lines[0], "quernfeld")
        first_drawn = next(i for i, line in enumerate(lines) if BAR.match(line) or BATCH.match(line))
        entries = []
        for line in lines[1:first_drawn]:
            m = ENTRY.match(line)
            self.assertTrue(m or entries, line)
            if m:
                entries.append(m.group(1))
            else:  # an entry of several lines
                entries[-1] += "\n" + line
        drawn = lines[first_drawn:]
        batch = BATCH.match(drawn[0])
        self.assertTrue(batch, "the batch line comes first: %r" % drawn[0])
        for line in drawn[1:]:
            self.assertTrue(BAR.match(line), "after the drawing: %r" % line)
        self.assertLessEqual(len(drawn), term.screen.lines - 1)
        self.assertEqual(sorted(entries), sorted(e for seq in expected_entries for e in seq))
        # The entries of one link keep their order; other links' may come
        # between.
        for seq in expected_entries:
            at = [entries.index(e) for e in seq]
            self.assertEqual(at, sorted(at), seq)
        shown = {}
        for line in drawn[1:]:
            m = BAR.match(line)
            self.assertNotIn(m.group(1), shown, "a bar shown twice")
            shown[m.group(1)] = int(m.group(2))
        showing = [SHOWING.match(p) for p in parts(batch) if SHOWING.match(p)]
        if showing:
            self.assertEqual(int(showing[0].group(1)), len(shown))
            self.assertEqual(int(showing[0].group(2).replace(",", "")), len(bars))
        else:
            self.assertEqual(len(shown), len(bars))
        for label, value in shown.items():
            self.assertEqual(value, bars[label], label)
        return shown, batch

    def videos(self, titles, failing=(), pieces=40, delay=0.02, no_length=0):
        """Slow videos with `titles`, the first `no_length` of them without
        an announced length, and links that fail, as a list file; the log
        entries that the run must show, a sequence for each link, and the
        bars' final values."""
        links, bars = [], {}
        entries = [["Start downloading...", "All downloads finished"]]
        # Fresh IDs for every run on the one fake service.
        self.runs = getattr(self, "runs", 0) + 1
        body = sample_bytes("tty", 40 * pieces)
        for i, title in enumerate(titles):
            vid = "tty%02dVideo%03d" % (self.runs, i)
            self.fake.add_video(vid, title, body=body, piece=40, delay=delay,
                                length="none" if i < no_length else "exact")
            links.append(vid)
            entries.append([vid, "Found video id: '%s'" % vid])
            bars[short(title)] = 100
        for i, kind in enumerate(failing):
            vid = "tty%02dFails%03d" % (self.runs, i)
            seq = [vid, "Found video id: '%s'" % vid]
            if kind == "cut":
                # Breaks off halfway, while the bars are up: its entries come
                # between drawings, and its bar stays where it stopped.
                url = self.fake.add_video(vid, "Broken off %d" % i, body=body, piece=40,
                                          delay=delay, cut_at=len(body) // 2)
                error = 'Get "%s&signature=SIGx": transfer closed with %d bytes remaining to ' \
                        'read' % (url, len(body) - len(body) // 2)
                seq += ["download video err= " + error, "Failed to download " + vid,
                        "Message: " + error]
                bars[short("Broken off %d" % i)] = 50
            elif kind == "404":
                self.fake.add_video(vid, "Gone %d" % i, body=b"x", status=404)
                seq += ["reading answer: non 200[code=404] status code received: '404 Not Found'",
                        "Failed to download " + vid, "Message: non 200 status code received"]
                bars[short("Gone %d" % i)] = 0
            else:
                self.fake.add_info(vid, b"status=fail&reason=gone")
                seq += ["Failed to download " + vid,
                        "Message: parse video info failed, err='fail' response status found "
                        "in the server's answer, reason: 'gone'"]
            links.append(vid)
            entries.append(seq)
        return "\n".join(links) + "\n", entries, bars

    def test_bars_and_log_share_the_terminal(self):
        cases = [
            ("80x24", 80, 24, ["A walk by the river in spring", "Bread", "Night train"]),
            ("200x50", 200, 50, ["A walk by the river in spring", "Bread", "Night train"]),
            ("CJK titles, 80x24", 80, 24,
             ["山の上の小さな村の一日を追った記録映像です", "日本語のタイトル", "한국어 제목의 영상"]),
        ]
        for name, columns, rows, titles in cases:
            with self.subTest(name):
                content, entries, bars = self.videos(titles, failing=["cut", "404", "info"])
                term, _ = self.run_in_terminal(content, columns, rows)
                shown, batch = self.check_screen(term, entries, bars)
                self.assertEqual(batch.group(0).split(" · ")[0], "3 of 6 done, 3 failed")
                self.assertEqual(shown, bars)

    def test_more_bars_than_rows(self):
        titles = ["Video number %02d" % i for i in range(60)]
        content, entries, bars = self.videos(titles, pieces=20, delay=0.02)
        term, _ = self.run_in_terminal(content, 80, 24)
        shown, batch = self.check_screen(term, entries, bars)
        self.assertEqual(batch.group(0).split(" · ")[0], "60 of 60 done, 0 failed")
        self.assertIn("showing 22 of 60", parts(batch))
        self.assertEqual(len(shown), 22)

    def test_batch_line(self):
        # 40 links: 2 fail, one before its transfer and one halfway through
        # it, and one video comes without a length.
        titles = ["Video number %02d" % i for i in range(38)]
        content, entries, bars = self.videos(titles, failing=["cut", "info"], pieces=100,
                                             no_length=1)
        body = 40 * 100
        seen = []

        def watch(term, pid):
            # The screen's first row, once a drawing fills the screen, while
            # the downloads still run. A drawing starts by clearing the rows
            # of the one before: it is whole once the cursor has gone on to
            # the last row and the row above holds a whole bar. Looked at
            # after every line, since a read may end anywhere in a drawing
            # and hold the start of the next: a whole one at a read's end is
            # a matter of luck.
            def look():
                if term.screen.cursor.y != term.screen.lines - 1:
                    return
                rows = term.display()
                m = BATCH.match(rows[0])
                if BAR.match(rows[-2]) and m and m.group(4) and int(m.group(4)) > 0:
                    seen.append(m)

            deadline = time.monotonic() + 90
            while term.pump(0.02, look):
                self.assertLess(time.monotonic(), deadline, "the run took too long")

        term, _ = self.run_in_terminal(content, 80, 24, during=watch)
        self.assertTrue(seen, "no batch line on the first row while the run went")
        for m in seen:
            done, listed, failed, running = (int(m.group(i).replace(",", "")) for i in (1, 2, 3, 4))
            waiting = int(m.group(5) or 0)
            self.assertEqual(listed, 40)
            self.assertEqual(done + failed + running + waiting, 40, m.group(0))
            self.assertLessEqual(failed, 2)
            self.assertRegex(parts(m)[0], r"^[\d.]+ (?:(?:B|KiB)(?: of at least [\d.]+)?"
                                          r"|of [\d.]+ (?:B|KiB))(?:, \d+ sizes unknown)?$")
        shown, batch = self.check_screen(term, entries, bars)
        arrived = 38 * body + body // 2
        self.assertEqual(batch.group(0).split(" · ")[:3],
                         ["38 of 40 done, 2 failed", binary(arrived), "showing 22 of 39"])
        self.assertRegex(parts(batch)[2], r"^took \d+:\d\d$")

    def test_batch_line_says_when_a_host_holds_downloads_back(self):
        # A stream host that serves 2 at once: while the downloads beyond
        # wait for it, the batch line says so, whole; the last drawing,
        # with nothing waiting, does not.
        titles = ["Held back %02d" % i for i in range(16)]
        content, _, _ = self.videos(titles, delay=0.01)
        self.fake.at_once = 2
        self.addCleanup(setattr, self.fake, "at_once", None)
        lines = []

        def watch(term, pid):
            def look():
                if term.screen.cursor.y == term.screen.lines - 1:
                    lines.extend(line for line in term.display() if BATCH.match(line))

            deadline = time.monotonic() + 90
            while term.pump(0.02, look):
                self.assertLess(time.monotonic(), deadline, "the run took too long")

        term, _ = self.run_in_terminal(content, 80, 24, during=watch)
        held = [line for line in lines if "the service asks to wait" in line]
        self.assertTrue(held, lines[-5:])
        self.assertTrue(all(whole_parts(line) for line in held), held[:3])
        last = [line for line in term.display() if BATCH.match(line)]
        self.assertTrue(last and "asks to wait" not in last[-1], last)

    def test_batch_line_while_the_list_is_still_read(self):
        # The list is a FIFO that gives 3 of its 6 links, then nothing until
        # the bars are up: the 3 and their lengths are all the batch line
        # can count and sum, and neither may read as the batch's whole.
        titles = ["Read in two goes %d" % i for i in range(6)]
        content, entries, bars = self.videos(titles, pieces=100, delay=0.02)
        links = content.encode().splitlines(keepends=True)
        writer = []

        def fifo(workdir):
            path = os.path.join(workdir, "dl.txt")
            os.mkfifo(path)
            # Read and write: the open does not wait for the reader, and the
            # reader sees the end only when this one is closed.
            writer.append(os.open(path, os.O_RDWR))
            os.write(writer[0], b"".join(links[:3]))

        self.addCleanup(lambda: writer and writer[0] >= 0 and os.close(writer[0]))
        seen = []

        def watch(term, pid):
            # Three bars and a few entries do not fill the screen: the batch
            # line is the row above the bars, looked at after every line
            # fed, so that it is whole.
            def look():
                for row in term.display():
                    m = BATCH.match(row)
                    if m and " of " in parts(m)[0]:
                        seen.append(m)

            deadline = time.monotonic() + 30
            while not seen and term.pump(0.02, look):
                self.assertLess(time.monotonic(), deadline, "no sizes on the batch line")
            os.write(writer[0], b"".join(links[3:]))
            os.close(writer[0])
            writer[0] = -1

        term, _ = self.run_in_terminal(None, 80, 24, during=watch, prepare=fifo)
        self.assertTrue(seen, "no batch line with a byte total while the list was read")
        for m in seen:
            self.assertEqual(m.group(2), "3", m.group(0))
            self.assertRegex(m.group(0).split(" · ")[0],
                             r"^\d of 3\+ done, \d failed, \d running(?:, \d\+ waiting)?$")
            self.assertTrue(whole_parts(m.group(0)), m.group(0))
            self.assertRegex(parts(m)[0], r"^[\d.]+ of [\d.]+ (?:B|KiB), "
                                          r"(?:more to come|\d+\+ sizes unknown)$")
        shown, batch = self.check_screen(term, entries, bars)
        self.assertEqual(batch.group(0).split(" · ")[0], "6 of 6 done, 0 failed")
        self.assertEqual(shown, bars)

    def test_batch_line_is_whole_at_every_width(self):
        # More links than rows, some failing and one without a length: the
        # batch line on the first row of every whole drawing, and of the
        # last, holds its parts whole or not at all.
        for columns in (20, 30, 40, 80):
            with self.subTest(columns=columns):
                titles = ["Video number %02d" % i for i in range(38)]
                content, _, _ = self.videos(titles, failing=["cut", "info"], pieces=60,
                                            no_length=1)
                seen = []

                def batch_line(rows):
                    """The row above the bars at the foot of the screen."""
                    at = len(rows) - 2
                    while at >= 0 and BAR_END.search(rows[at]):
                        at -= 1
                    return rows[at] if 0 <= at < len(rows) - 2 else None

                def watch(term, pid):
                    # A drawing is whole once the cursor has gone on to the
                    # last row; looked at after every line, as in
                    # test_batch_line.
                    def look():
                        if term.screen.cursor.y == term.screen.lines - 1:
                            line = batch_line(term.display())
                            if line is not None:
                                seen.append(line)

                    deadline = time.monotonic() + 90
                    while term.pump(0.02, look):
                        self.assertLess(time.monotonic(), deadline, "the run took too long")

                term, _ = self.run_in_terminal(content, columns, 24, during=watch)
                self.assertTrue(seen, "no whole drawing seen")
                seen.append(batch_line(term.display()))
                for line in seen:
                    self.assertTrue(whole_parts(line), "%d columns: %r" % (columns, line))
                self.assertRegex(seen[-1], r"^38(?: of |/)40 done, 2 failed")
                self.assertTrue(any(" running" in line for line in seen) or columns < 80)

    def test_resize_takes_effect_at_the_next_drawing(self):
        titles = ["A walk by the river in spring", "Bread", "Night train"]
        content, entries, bars = self.videos(titles, pieces=60, delay=0.02)
        resized = []

        def narrow(term, pid):
            time.sleep(0.2)
            term.resize(60, 24, pid)
            resized.append(True)

        term, _ = self.run_in_terminal(content, 120, 24, during=narrow)
        self.assertTrue(resized)
        shown, _ = self.check_screen(term, entries, bars)
        self.assertEqual(shown, bars)

    def run_in_tmux(self, content, columns, rows, timeout=90, during=None):
        """Runs the binary on `content` in a tmux window of `columns` ×
        `rows`, on a server of the test's own; the pane's height, and every
        row of its history and its screen once the run has ended, wrapped
        lines joined. `during(server)` is called once the run has begun,
        with the tmux command line that reaches its server."""
        tmux = shutil.which("tmux")
        self.assertTrue(tmux, "tmux is not installed")
        workdir = tempfile.mkdtemp(prefix="quernfeld_tmux_")
        self.addCleanup(shutil.rmtree, workdir, True)
        with open(os.path.join(workdir, "dl.txt"), "w") as f:
            f.write(content)
        server = [tmux, "-L", os.path.basename(workdir), "-f", "/dev/null"]
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and k != "TMUX"}
        # The pane stays open after the run, as a shell's would, so that
        # what it shows can be read.
        script = "cd %s && http_proxy=%s %s; echo $? > status; exec sleep 600" % (
            shlex.quote(workdir), shlex.quote(self.fake.proxy), shlex.quote(os.path.abspath(BINARY)))
        subprocess.run(server + ["new-session", "-d", "-x", str(columns), "-y", str(rows),
                                 "sh", "-c", script], env=env, check=True)
        self.addCleanup(subprocess.run, server + ["kill-server"], capture_output=True)
        status = os.path.join(workdir, "status")
        deadline = time.monotonic() + timeout
        if during:
            during(server)
        while not os.path.exists(status):
            self.assertLess(time.monotonic(), deadline, "the run took too long")
            time.sleep(0.1)

        def capture():
            out = subprocess.run(server + ["capture-pane", "-p", "-J", "-S", "-"],
                                 check=True, capture_output=True, text=True).stdout
            return [line.rstrip() for line in out.split("\n")]

        # tmux may still be reading what the program wrote before it ended.
        rows_now, before = capture(), None
        while rows_now != before:
            time.sleep(0.2)
            rows_now, before = capture(), rows_now
        with open(status) as f:
            self.assertEqual(f.read().strip(), "0")
        height = subprocess.run(server + ["display-message", "-p", "#{pane_height}"],
                                check=True, capture_output=True, text=True).stdout
        return int(height), rows_now

    def test_tmux_keeps_the_log_and_no_drawings_in_its_history(self):
        # tmux started with no configuration: its defaults keep 2,000 lines
        # of history and, on a clear of the screen, scroll what the screen
        # held into it (scroll-on-clear).
        titles = ["Video number %02d" % i for i in range(60)]
        content, entries, bars = self.videos(titles, pieces=40, delay=0.02)
        height, rows = self.run_in_tmux(content, 100, 30)
        rows = [row for row in rows if row]
        self.assertEqual(rows[0], "quernfeld")
        logged = [m.group(1) for m in map(ENTRY.match, rows) if m]
        self.assertEqual(sorted(logged), sorted(e for seq in entries for e in seq),
                         "every entry once")
        drawn = [row for row in rows if BAR.match(row) or BATCH.match(row)]
        self.assertLessEqual(len(drawn), height - 1, "no more drawings than the last one")
        self.assertEqual(rows[1 + len(logged):], drawn, "the last drawing comes last")
        batch = BATCH.match(drawn[0])
        self.assertTrue(batch, drawn[0])
        self.assertEqual(batch.group(0).split(" · ")[0], "60 of 60 done, 0 failed")

    @unittest.skip("tmux rewraps the drawing on screen when its window narrows and "
                   "pushes the rows that no longer fit into its history, before the "
                   "program hears of the change; no drawing can erase them there")
    def test_tmux_window_narrowed_during_the_run(self):
        titles = ["Video number %02d" % i for i in range(60)]
        content, entries, _ = self.videos(titles, pieces=60, delay=0.02)

        def narrow(server):
            time.sleep(1)
            subprocess.run(server + ["resize-window", "-x", "50"], check=True)

        height, rows = self.run_in_tmux(content, 100, 30, during=narrow)
        rows = [row for row in rows if row]
        drawn = [row for row in rows if BATCH.match(row)]
        self.assertEqual(len(drawn), 1, "only the last drawing's batch line: %r" % drawn)

    def test_a_file_of_drawings_shown_with_cat(self):
        # Standard output in a file, as under nohup, then the file written
        # to a terminal as cat writes it. The erase of each drawing counts
        # its lines: in a window as wide as the longest bar line, 99 cells
        # for titles of 20 one-cell characters or more, what is left is
        # the banner and the last drawing; in a narrower one, every line
        # wraps and the rows it wrapped onto stay.
        titles = ["A walk by the river in spring", "Bread from the old mill",
                  "Night train (short cut)"]
        content, _, bars = self.videos(titles, pieces=20, delay=0.02)
        run = self.run_list(content)
        self.assertEqual(run.status, 0, run.stderr)
        lines = run.stdout.decode().split("\n")
        self.assertEqual(max(len(re.sub(r"\x1b\[\d*[A-Z]", "", line)) for line in lines), 99)
        for columns, only_the_last in [(99, True), (80, False)]:
            with self.subTest(columns=columns):
                screen = pyte.HistoryScreen(columns, 24, history=100_000)
                # A terminal's line discipline turns each line feed into a
                # return and a line feed.
                pyte.ByteStream(screen).feed(run.stdout.replace(b"\n", b"\r\n"))
                rows = [r for r in ["".join(line[x].data for x in range(columns)).rstrip()
                                    for line in screen.history.top] +
                        [line.rstrip() for line in screen.display] if r]
                if only_the_last:
                    self.assertEqual(rows[0], "quernfeld")
                    self.assertEqual({BAR.match(r).group(1): int(BAR.match(r).group(2))
                                      for r in rows[1:]}, bars)
                    self.assertEqual(len(rows), 1 + len(titles))
                else:
                    self.assertGreater(len(rows), 1 + 2 * len(titles))


def short(title):
    return title[:20] + "..."


if __name__ == "__main__":
    unittest.main()
