"""Checks that the benchmark figures the documents quote are those of the
committed results files.

- doc/benchmarks.md holds each results file's tables between the lines
  `<!-- tables doc/bench/NAME.json -->` and `<!-- end tables -->`; they must
  be what `bench/run.py --tables` prints for that file now, byte for byte.
- Every number with a decimal point elsewhere in doc/benchmarks.md, and in
  the README's "How fast" section, must be one of the figures those tables
  print: a figure typed by hand, or left from an older run, fails.
- Each results file must come from a tree without uncommitted changes, one
  that is in this checkout's history when the history is there to tell.

Run from anywhere; the exit status is 1 when a check fails, with each
failure on standard error. `--write` first puts each results file's tables
between its markers, as after a new run.
"""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, HERE)
import report  # noqa: E402

BEGIN = re.compile(r"^<!-- tables (\S+) -->$")
END = "<!-- end tables -->"
# A figure as the tables print them: digits, a point, digits; thousands
# apart by commas.
DECIMAL = re.compile(r"(?<![\w.,])\d+(?:,\d{3})*\.\d+(?!\w|\.\d)")


def decimals(text):
    return set(DECIMAL.findall(text))


def split(doc):
    """The generated blocks of `doc` (path, text) and the rest of it."""
    blocks, prose, current, lines = [], [], None, []
    for line in doc.split("\n"):
        m = BEGIN.match(line)
        if m and current is None:
            current, lines = m.group(1), []
        elif line == END and current is not None:
            blocks.append((current, "\n".join(lines)))
            current = None
        elif current is not None:
            lines.append(line)
        else:
            prose.append(line)
    if current is not None:
        raise ValueError("no %r after the tables of %s" % (END, current))
    return blocks, "\n".join(prose)


def section(doc, title):
    """The text of the Markdown section `title`, up to the next of its level."""
    m = re.search(r"^(#+) %s\n(.*?)(?=^\1 |\Z)" % re.escape(title), doc, re.M | re.S)
    return m.group(2) if m else ""


def committed(commit):
    """Why the tree `commit` does not count as committed and in this
    history, or None."""
    if "uncommitted" in commit or not re.fullmatch(r"[0-9a-f]{40}", commit):
        return "its tree is %r, not a commit" % commit
    git = ["git", "-C", ROOT]
    if subprocess.run(git + ["cat-file", "-e", commit + "^{commit}"],
                      capture_output=True).returncode != 0:
        return None  # a shallow clone: the history cannot tell
    if subprocess.run(git + ["merge-base", "--is-ancestor", commit, "HEAD"],
                      capture_output=True).returncode != 0:
        return "its tree %s is not in this history" % commit
    return None


def check(doc, readme, load):
    """The failures of `doc` and `readme` against the results files that
    `load(path)` gives."""
    failures = []
    blocks, prose = split(doc)
    if not blocks:
        failures.append("doc/benchmarks.md holds no tables of a results file")
    figures = set()
    for path, text in blocks:
        results = load(path)
        want = report.tables(results).rstrip("\n")
        if text.strip("\n") != want:
            failures.append("the tables of %s are not what its results give now "
                            "(python3 bench/run.py --tables %s)" % (path, path))
        why = committed(results["machine"]["commit"])
        if why:
            failures.append("%s: %s" % (path, why))
        figures |= decimals(want)
    for where, text in (("doc/benchmarks.md", prose),
                        ("README.md, How fast", section(readme, "How fast"))):
        for figure in sorted(decimals(text) - figures):
            failures.append("%s quotes %s, a figure of no results file's tables" % (where, figure))
    return failures


def write(doc, load):
    """`doc` with each results file's tables put between its markers."""
    out, skipping = [], False
    for line in doc.split("\n"):
        m = BEGIN.match(line)
        if skipping:
            if line != END:
                continue
            out.append(report.tables(load(path)).rstrip("\n"))
            skipping = False
        elif m:
            path, skipping = m.group(1), True
        out.append(line)
    return "\n".join(out)


def main():
    path = os.path.join(ROOT, "doc", "benchmarks.md")
    with open(path) as f:
        doc = f.read()
    load = lambda p: report.load(os.path.join(ROOT, p))
    if sys.argv[1:] == ["--write"]:
        doc = write(doc, load)
        with open(path, "w") as f:
            f.write(doc)
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    failures = check(doc, readme, load)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
