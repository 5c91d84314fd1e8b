"""Draws doc/screen.svg: the demo's list run in an 80 x 24 terminal, as the
terminal shows it about a second in, the log and the bars on one screen.

    /usr/bin/python3 doc/screen.py [--binary build/quernfeld] [--at 1.0]

The program runs in a pseudo-terminal against the sample service of
tests/e2e/fake_service.py (reached through http_proxy, as in
scripts/demo.sh), and every byte it writes goes to pyte, a VT emulator; the
picture is the emulator's screen, so it shows what a person would see, not
the bytes. Needs python3-pyte.
"""

import argparse
import fcntl
import html
import os
import pty
import select
import struct
import subprocess
import sys
import tempfile
import termios
import time

import pyte

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from fake_service import FakeService, demo_catalog  # noqa: E402

COLUMNS, ROWS = 80, 24
LIST = """dQ4sampleA1
http://www.vidlark.example/watch?v=dQ4sampleB2&t=42s
  http://www.vidlark.example/embed/dQ4sampleC3
http://www.vidlark.example/watch?v=gone0000000
"""


def capture(binary, at):
    """The screen's lines `at` seconds after the start."""
    fake = FakeService()
    demo_catalog(fake)
    port = fake.start(0)
    work = tempfile.mkdtemp(prefix="quernfeld_screen_")
    with open(os.path.join(work, "dl.txt"), "w") as f:
        f.write(LIST)
    master, slave = pty.openpty()
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    screen = pyte.Screen(COLUMNS, ROWS)
    stream = pyte.ByteStream(screen)
    env = dict(os.environ, http_proxy="http://127.0.0.1:%d" % port, TERM="xterm")
    proc = subprocess.Popen([os.path.abspath(binary)], cwd=work, env=env,
                            stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    end = time.monotonic() + at
    while (left := end - time.monotonic()) > 0:
        if select.select([master], [], [], left)[0]:
            try:
                stream.feed(os.read(master, 1 << 16))
            except OSError:
                break
    lines = [line.rstrip() for line in screen.display]
    # Read on to the end, or the program would block on a full terminal.
    while True:
        try:
            if not os.read(master, 1 << 16):
                break
        except OSError:  # EIO: the program has ended
            break
    proc.wait()
    os.close(master)
    fake.stop()
    subprocess.run(["rm", "-rf", work], check=True)
    return lines


def svg(lines):
    """The lines as white-on-dark monospace text, one cell 8.4 x 17 px."""
    cw, ch, pad = 8.4, 17, 12
    width, height = COLUMNS * cw + 2 * pad, ROWS * ch + 2 * pad
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'viewBox="0 0 %d %d">' % (width, height, width, height),
           '<rect width="100%" height="100%" rx="6" fill="#1e1e1e"/>',
           '<g font-family="DejaVu Sans Mono, Menlo, Consolas, monospace" '
           'font-size="14" fill="#d4d4d4" xml:space="preserve">']
    for i, line in enumerate(lines):
        if line:
            out.append('<text x="%g" y="%g" textLength="%g" lengthAdjust="spacingAndGlyphs">'
                       '%s</text>' % (pad, pad + (i + 0.8) * ch, len(line) * cw,
                                      html.escape(line)))
    out.append("</g></svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "quernfeld"))
    parser.add_argument("--at", type=float, default=1.0, help="seconds after the start")
    parser.add_argument("--out", default=os.path.join(ROOT, "doc", "screen.svg"))
    args = parser.parse_args()
    lines = capture(args.binary, args.at)
    with open(args.out, "w") as f:
        f.write(svg(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
