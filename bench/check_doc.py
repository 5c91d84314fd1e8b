"""Checks that the benchmark figures the documents quote are those of the
committed results files.

- doc/benchmarks.md holds each results file's tables between the lines
  `<!-- tables doc/bench/NAME.json -->` and `<!-- end tables -->`; they must
  be what `bench/run.py --tables` prints for that file now, byte for byte.
- Every number with a decimal point elsewhere in doc/benchmarks.md, in the
  README, in doc/design.md and in the manual (doc/quernfeld.1.in) must be
  one of the figures those tables print: a figure typed by hand, or left
  from an older run, fails. Quoted text (what the program prints, in
  quotes or code) is not a figure; a measurement made once, outside the
  benchmark, stands between `<!-- measured apart -->` and
  `<!-- end measured -->` (in the manual, the same after `.\"`), which
  say so.
- Every log entry that the manual's LOG section names, and every entry the
  README shows, must be made of texts that stand in the program's strings:
  a message reworded in the code, or typed wrong in a document, fails.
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


MEASURED = re.compile(r"(?:<!-- |\.\\\" )measured apart\b.*?(?:<!-- |\.\\\" )end measured\b[^\n]*",
                      re.S)
QUOTED = [
    re.compile(r"^```.*?^```", re.M | re.S),  # code blocks
    re.compile(r"`[^`\n]*`"),                 # code
    re.compile(r'!\[[^\]]*\]'),                # a picture's text
    re.compile(r'"[^"\n]*"'),                  # quotes, in Markdown and in roff
    re.compile(r"\\\(lq.*?\\\(rq", re.S),      # roff's quotes
]


def prose_figures(text):
    """The figures of `text` that are not quoted and not marked as measured
    apart."""
    text = MEASURED.sub("", text)
    for quoted in QUOTED:
        text = quoted.sub("", text)
    return decimals(text)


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


def check(doc, readme, load, others=()):
    """The failures of `doc` and `readme`, and of the documents `others`
    ((name, text) pairs), against the results files that `load(path)`
    gives."""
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
    for where, found in [("doc/benchmarks.md", decimals(prose)),
                         ("README.md, How fast", decimals(section(readme, "How fast"))),
                         ("README.md", prose_figures(readme.replace(
                             section(readme, "How fast"), "")))] + \
            [(name, prose_figures(text)) for name, text in others]:
        for figure in sorted(found - figures):
            failures.append("%s quotes %s, a figure of no results file's tables" % (where, figure))
    return failures


# A C++ string literal, and literals side by side, which the compiler joins.
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
JOINED = re.compile(r'"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*')


def code_strings(sources):
    """The string literals of the C++ texts `sources`, those side by side
    joined."""
    out = []
    for text in sources:
        # Comments hold quotes of their own.
        text = re.sub(r"//[^\n]*", "", text)
        for m in JOINED.finditer(text):
            out.append("".join(LITERAL.findall(m.group(0))).replace('\\"', '"'))
    return out


ROFF = [("\\(dq", '"'), ("\\(lq", '"'), ("\\(rq", '"'), ("\\ ", " "), ("\\-", "-"),
        ("\\e", "\\"), ("\\&", "")]


def roff_words(args):
    """The arguments of a roff macro line, quotes and escapes undone."""
    words = re.findall(r'"((?:[^"]|"")*)"|((?:\\ |\S)+)', args)
    out = []
    for quoted, bare in words:
        word = quoted.replace('""', '"') if quoted else bare
        for a, b in ROFF:
            word = word.replace(a, b)
        out.append(word)
    return out


def manual_messages(manual):
    """The log entries that the manual's LOG section names, each as its
    literal texts, the parts in italics (what varies) left out."""
    m = re.search(r"^\.SH LOG\n(.*?)^\.SH ", manual, re.M | re.S)
    if not m:
        return []
    entries, lines = [], m.group(1).split("\n")
    for i, line in enumerate(lines):
        if i == 0 or lines[i - 1] != ".TP":
            continue
        macro, _, args = line.partition(" ")
        if macro not in (".B", ".BI", ".I"):
            continue
        words = roff_words(args)
        if macro == ".B":
            words = [" ".join(words)]
        literal = words[0::2] if macro in (".B", ".BI") else []
        entries.append([w for w in literal])
    return entries


def readme_messages(readme):
    """The log entries in the README's code blocks, after their time."""
    entries, inside = [], False
    for line in readme.split("\n"):
        if line.lstrip().startswith("```"):
            inside = not inside
            continue
        m = re.match(r"^\s*\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$", line)
        if inside and m:
            entries.append(m.group(1))
    return entries


# What a log entry quotes from others, not the program's own words: a
# libcurl error, an address, the system's description of an error number.
FOREIGN = re.compile(r'Get "[^"]*"|: Could not resolve host: .*$|'
                     r"transfer closed with|bytes remaining to read|no space left on device|"
                     r"file too large|is a directory")


def check_messages(manual, readme, strings):
    """The entries quoted in the documents whose texts are not in the
    program's `strings`."""
    failures = []
    entries = [e for e in manual_messages(manual) if e]
    # An entry the README shows is one that the manual names, the parts
    # in italics filled in.
    for line in readme_messages(readme):
        if not any(re.match(".*?".join(map(re.escape, e)), line) for e in entries):
            failures.append("README.md shows the entry %r, which the manual's LOG section "
                            "does not name" % line)
    for pieces in entries:
        for piece in pieces:
            for text in re.split(r"[\s']*(?:%s)[\s']*" % FOREIGN.pattern, piece):
                text = text.strip(" '.:=(\"")
                if len(text) >= 4 and not any(text in s for s in strings):
                    failures.append("doc/quernfeld.1.in, LOG quotes %r, which no string of "
                                    "the program holds" % text)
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
    others = []
    for name in ("doc/design.md", "doc/quernfeld.1.in"):
        with open(os.path.join(ROOT, name)) as f:
            others.append((name, f.read()))
    failures = check(doc, readme, load, others)
    sources = []
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build")) and
                   d not in ("bench", "fuzz", "tests")]
        for name in files:
            if name.endswith((".cc", ".h")) and not name.endswith("_test.cc"):
                with open(os.path.join(top, name), errors="replace") as f:
                    sources.append(f.read())
    failures += check_messages(others[1][1], readme, code_strings(sources))
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
