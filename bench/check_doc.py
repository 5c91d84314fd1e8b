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
- A figure must also be one of the scenario and the machine its sentence
  names, where it names them: the scenario by its name (S13, or S13a for
  the S13 family), in the sentence or alone in its paragraph, or by its
  list ("10,000 files of 64 KiB") in the figure's clause; the machine by
  its cores ("on 2 cores", "on 15"), the one nearest in the figure's
  clause, brackets apart, else the one its sentence, or its list's item,
  names alone; a figure "on each" machine must be one of every machine its
  sentence names. A figure of a tool's row must be of the tool its clause
  names last before it ("where `curl --parallel` takes 2.17 s"), where it
  names one. Two figures swapped between machines, scenarios or tools
  fail, each present in some table.
- Whole numbers that quote a run are checked too: counts of links lost or
  failed and of connections ("23 lost", "loses 979 and 195") against the
  runs' counts, and whole numbers of seconds or bytes ("7 s on 2 cores"),
  in a sentence that quotes results or names a machine, against what the
  tables give in that unit, rounded; a count of bytes also where its
  sentence names the list, or gives it as the most ("1,834,670 bytes at
  most"). A setting, a setup's figure, and one after "about" or "up to"
  are not results.
- Every log entry that the manual's LOG section names, and every entry the
  README shows, must be made of texts that stand in the program's strings:
  a message reworded in the code, or typed wrong in a document, fails. So
  must every text quoted in the README, the design or the manual that reads
  as a message (three words or more, in prose's words), its values (names
  in capitals, numbers, paths) standing where the code's string has a
  conversion, unless it is one of the LOG section's entries filled in.
  A diagram's quotes in a code block count as quotes too.
- Every quote of the batch line in the four documents (one that starts
  with a figure and the word the line writes after it, or holds its " · ")
  must be a line the program prints, or whole parts of one, its figures
  written as the program writes them (counts in groups of three, bytes
  with one decimal, a clock in two-digit minutes and seconds), and never
  fewer links not sized than waiting: the line is built from pieces, so
  no string of the code holds it, and `--batch-line-forms BINARY` (the
  build's batch_line_forms) gives every form it takes. Where it shows the
  waiting count, the bytes or the rate, its counts must add up.
- Each results file must come from a tree without uncommitted changes, one
  that is in this checkout's history when the history is there to tell.

Run from anywhere; the exit status is 1 when a check fails, with each
failure on standard error. `--write` first puts each results file's tables
between its markers, as after a new run.
"""

import math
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


def unquoted(text, names=False):
    """`text` without its quotes and what is marked as measured apart; with
    `names`, code that holds no figure (a tool's name, `curl --parallel`)
    stays, its backticks gone."""
    text = MEASURED.sub("", text)
    if names:
        text = re.sub(r"`([^`\n\d]*)`", r"\1", text)
    for quoted in QUOTED:
        text = quoted.sub("", text)
    return text


def prose_figures(text):
    """The figures of `text` that are not quoted and not marked as measured
    apart."""
    return decimals(unquoted(text))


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
    figures, secs = set(), []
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
        secs += sections(want)
    for where, found in [("doc/benchmarks.md", decimals(prose)),
                         ("README.md, How fast", decimals(section(readme, "How fast"))),
                         ("README.md", prose_figures(readme.replace(
                             section(readme, "How fast"), "")))] + \
            [(name, prose_figures(text)) for name, text in others]:
        for figure in sorted(found - figures):
            failures.append("%s quotes %s, a figure of no results file's tables" % (where, figure))
    for where, text in [("doc/benchmarks.md", prose), ("README.md", readme)] + list(others):
        text = unquoted(text, names=True)
        failures += scoped_check(where, text, secs, figures)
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


def whole(text, string):
    """Whether `string` holds `text` with no letter of a word it cuts on
    either side: "err" is not in "error=", nor "downloa" in "download"."""
    left = r"(?<![A-Za-z])" if text[:1].isalpha() else ""
    right = r"(?![A-Za-z])" if text[-1:].isalpha() else ""
    return re.search(left + re.escape(text) + right, string) is not None


def check_messages(manual, readme, strings):
    """The entries quoted in the documents whose texts are not in the
    program's `strings`."""
    failures = []
    entries = [e for e in manual_messages(manual) if e]
    # An entry the README shows is one that the manual names, the parts
    # in italics filled in.
    for line in readme_messages(readme):
        filled = [m for m in (re.match("(.*?)".join(map(re.escape, e)) + "(.*)$", line)
                              for e in entries) if m]
        if not filled:
            failures.append("README.md shows the entry %r, which the manual's LOG section "
                            "does not name" % line)
            continue
        # What fills an entry's gap in words (the text after "Message: ") is
        # the program's too; a link or an ID there is one word.
        for value in filled[0].groups():
            words = " ".join(re.split(FOREIGN.pattern, value))
            if len(words.split()) >= 2:
                for text in re.split(r"[\s']*(?:%s)[\s']*" % FOREIGN.pattern, value):
                    text = text.strip(" '.:=(\"")
                    if len(text) >= 4 and not any(whole(text, s) for s in strings):
                        failures.append("README.md shows the entry %r, whose %r no string "
                                        "of the program holds" % (line, text))
    for pieces in entries:
        for piece in pieces:
            for text in re.split(r"[\s']*(?:%s)[\s']*" % FOREIGN.pattern, piece):
                text = text.strip(" '.:=(\"")
                if len(text) >= 4 and not any(whole(text, s) for s in strings):
                    failures.append("doc/quernfeld.1.in, LOG quotes %r, which no string of "
                                    "the program holds" % text)
    return failures


# The heading of a scenario's tables, which names it and the cores it ran on.
HEADING = re.compile(r"^### (S\d+\w*): .*, (\d+) cores?$", re.M)
NUMBER = r"(?<![\w.,])\d+(?:,\d{3})*(?![\w]|[.,]\d)"
INTEGER = re.compile(NUMBER)


def value(figure):
    return float(figure.replace(",", ""))


class Section:
    """The tables of one scenario on one machine: its figures as printed,
    and its counts and the figures of each unit by value (the tables write
    1000 where prose writes 1,000)."""

    def __init__(self, name, cores, text, tool=None):
        self.name, self.cores = name, cores
        self.decimals = decimals(text)
        # The counts of the runs: links failed, connections accepted.
        self.counts = {value(n) for line in text.split("\n")
                       if "links failed" in line or "connections" in line
                       for n in INTEGER.findall(line)}
        # The figures of each unit: the columns it heads, and the figures
        # the notes give with it.
        self.units = {}
        header = None
        for line in text.split("\n"):
            cells = [c.strip() for c in line.strip("|").split("|")]
            if line.startswith("| tool "):
                # The CPU's seconds are not what prose means by a run's.
                header = [re.sub(r" \(.*\)$", "", c).split(" ")[-1] if not c.startswith("CPU")
                          else "CPU" for c in cells]
            elif line.startswith("|") and header and not line.startswith("|---"):
                for unit, cell in zip(header, cells):
                    if DECIMAL.fullmatch(cell) or INTEGER.fullmatch(cell):
                        self.units.setdefault(unit, set()).add(value(cell))
        for m in re.finditer(r"(%s|\d+\.\d+) (s|ms|MiB|KiB|GiB|MiB/s|bytes)\b" % NUMBER, text):
            self.units.setdefault(m.group(2), set()).add(value(m.group(1)))
        # What it runs ("10000 links of 64 KiB"), as prose would say it.
        m = re.match(r"### \S+ (\d+) links? of (\d+ \w+)", text)
        self.setup = (value(m.group(1)), m.group(2)) if m else None
        # Each tool's own figures: its row, and the notes that start with its
        # name ("aria2c: links failed ..."), under the same heading and
        # table header.
        self.tools = {}
        if tool is None:
            lines = text.split("\n")
            head = [l for l in lines if l.startswith(("### ", "| tool ", "|---"))]
            rows = [l.strip("|").split("|")[0].strip() for l in lines
                    if l.startswith("| ") and l not in head]
            for t in rows:
                own = [l for l in lines if l.startswith(("| %s |" % t, "%s: " % t))]
                self.tools[t] = Section(name, cores, "\n".join(head + own), tool=t)

    def names(self, scenario):
        """Whether the sentence's `scenario` (S13, S14a) is this one, or
        the family it belongs to (S13 for S13a to S13d)."""
        return self.name.startswith(scenario) and \
            not self.name[len(scenario):len(scenario) + 1].isdigit()


def sections(tables):
    """The scenarios of the tables `tables` print, each as a Section."""
    heads = list(HEADING.finditer(tables))
    return [Section(h.group(1), int(h.group(2)),
                    tables[h.start():heads[i + 1].start() if i + 1 < len(heads) else None])
            for i, h in enumerate(heads)]


# Where prose breaks into sentences: after a full stop, at a blank line, at
# a list's item, at a roff request that starts a paragraph.
SENTENCE = re.compile(r"(?<=[.!?])\s+(?=[A-Z(\[])|\n(?=\s*[-*|] |\d+\. |\.(?:SH|SS|PP|TP|IP)\b)")
PARAGRAPH = re.compile(r"\n\s*\n")
# A scenario as prose names it, and the family a range of them names.
SCENARIO = re.compile(r"\b(S\d+)([a-z]\w*)?(?: to S\d+\w*)?(?!\w)")
# A count that quotes a result: links lost or failed, connections.
# "Up to" bounds what was seen rather than quoting a run.
COUNTED = re.compile(r"(?<![Uu]p to )(?<!of )(%s(?:(?:, %s)* and %s)?)(?: of %s)? (?:links? )?"
                     r"(?:lost|failed|connections)\b|"
                     r"\b(?:lost|loses|failed) (%s(?:(?:, %s)* and %s)?)(?! (?:links|files|at))"
                     % ((NUMBER,) * 7))
# The list a scenario runs, as prose names it: "10,000 files of 64 KiB".
SETUP = re.compile(r"(%s) (?:links|files|streams) of (\d+ (?:KiB|MiB|GiB))\b" % NUMBER)
# A whole number with a unit; one after "about" or "up to" rounds or bounds
# the results rather than quoting them.
# The unit after a decimal figure.
DECIMAL_UNIT = re.compile(r" (MiB/s|s|ms|MiB|KiB|GiB)\b")
UNITED = re.compile(r"(?<![Aa]bout )(?<![Uu]p to )(%s) (s|MiB|KiB|GiB|MiB/s|bytes)\b" % NUMBER)
# A list's item, in which a sentence that names no machine is of the one
# machine the item names, if it names one alone ("- On 2 cores ... . With
# Retry-After, 23 of S14c's 1,000").
ITEM = re.compile(r"\n(?=\s*(?:[-*] |\d+\. ))")
# A clause that gives its figure for every machine its sentence names.
EACH = re.compile(r"\bon (?:each|both)\b")


def cores_named(sentence, known):
    """Where `sentence` names a machine's cores ("on 2 cores", "on 15"),
    as (position, cores), for the core counts that the results know."""
    out = []
    for m in re.finditer(r"\b(\d+)(?: shared)? cores\b|"
                         r"\bon (\d+)\b(?! \w*(?:links?|files?|KiB|MiB|s)\b)", sentence):
        n = int(m.group(1) or m.group(2))
        if n in known:
            out.append((m.start(), n))
    return out


def groups(text):
    """For each place in `text`, where the brackets around it open, or -1
    outside any."""
    out, opened = [], []
    for i, c in enumerate(text):
        if c == "(":
            opened.append(i)
        out.append(opened[-1] if opened else -1)
        if c == ")" and opened:
            opened.pop()
    return out


def gives(sections, figure, unit):
    """Whether one of `sections` gives `figure` of the kind `unit` (as
    scoped_check's figures have it)."""
    if unit is False:
        return any(figure in s.decimals for s in sections)
    v = value(figure)
    if unit is None:
        return any(v in s.counts for s in sections)
    if unit.startswith("."):
        return any(v in s.units.get(unit[1:], ()) for s in sections)
    # Whole seconds or bytes round what the tables give.
    return any(round(x) == v for s in sections for x in s.units.get(unit, ()))


def tools_named(sentence, names):
    """Where `sentence` names a tool of the tables' `names`, as (start, the
    tools it may be): by its whole name, which stands for its variants too
    ("curl --parallel" for "curl --parallel, info too"), or by its first
    word, which stands for every tool that starts with it ("curl")."""
    # Whole names first, the longest first, then first words, each where
    # no name said already stands.
    said = [(n, {t for t in names if t == n or t.startswith(n + ",")})
            for n in sorted(names, key=len, reverse=True)]
    said += [(w, {t for t in names if t.split(" ")[0] == w})
             for w in sorted({n.split(" ")[0] for n in names})]
    out = []
    for name, tools in said:
        for m in re.finditer(r"(?<![\w-])%s(?![\w-])" % re.escape(name), sentence):
            if not any(a <= m.start() < b for a, b, _ in out):
                out.append((m.start(), m.end(), tools))
    return [(a, tools) for a, _, tools in out]


def scoped_check(where, text, secs, every):
    """The figures of prose `text` (quotes already gone) that the results
    do not give for the scenario, the machine and the tool their sentence
    names: a decimal of another scenario's tables or another tool's row, or
    a count of links lost, or a whole number of seconds or bytes, that no
    scenario gives, or gives for another one. `every` is every decimal of
    the tables."""
    failures = []
    known = {s.cores for s in secs}
    names = {t for s in secs for t in s.tools}
    for sentence, paragraph, item in [(s, p, i) for p in PARAGRAPH.split(text)
                                      for i in ITEM.split(p) for s in SENTENCE.split(i)]:
        named = {m.group(1) for m in SCENARIO.finditer(sentence)}
        # A sentence that names none is of the one scenario its paragraph
        # names, if it names one alone.
        if not named:
            around = {m.group(1) for m in SCENARIO.finditer(paragraph)}
            named = around if len(around) == 1 else set()
        scenarios = [s for s in secs if not named or any(s.names(n) for n in named)]
        mentions = cores_named(sentence, known)
        # A sentence that names no machine is of the one its list's item
        # names, if it names one alone.
        carried = {n for _, n in cores_named(item, known)} if not mentions else set()
        # (place, figure, its kind: False for a decimal, None for a count of
        # the runs, a unit for a whole number of it, or a unit after a point
        # for a decimal of it)
        figures = []
        for m in DECIMAL.finditer(sentence):
            # A decimal with a unit is a figure of a column, or a note, in
            # that unit: a ratio or a CPU time that prints the same digits is
            # no wall time.
            u = DECIMAL_UNIT.match(sentence, m.end())
            figures.append((m.start(), m.group(0), "." + u.group(1) if u else False))
        for m in COUNTED.finditer(sentence):
            g = 1 if m.group(1) else 2
            for n in INTEGER.finditer(m.group(g)):
                figures.append((m.start(g) + n.start(), n.group(0), None))
        # A whole number with a unit is a result only in a sentence that
        # quotes results, with a figure of them or naming the machine a run
        # took its time on: elsewhere it is a setting or a setup's ("50 ms
        # each way"). A count of bytes is one too where the sentence names
        # the list it ran ("for the 10,000 links of 64 KiB"), or where it is
        # the most that runs wrote ("1,834,670 bytes at most"); a page's
        # "153 bytes" is the setup's.
        results = mentions or any(f in every for _, f, _ in figures)
        setup = [m.span(2) for m in SETUP.finditer(sentence)]
        for m in UNITED.finditer(sentence):
            if (results or (m.group(2) == "bytes" and
                            (setup or sentence.startswith(" at most", m.end())))) and \
                    not any(a <= m.start(1) < b for a, b in setup):
                figures.append((m.start(1), m.group(1), m.group(2)))
        group = groups(sentence)
        tools = tools_named(sentence, names)
        for at, figure, unit in figures:
            # The machine of the figure's clause, the one nearest it; else
            # the sentence's, when it names one alone, or its item's. A
            # machine named in brackets is that of the brackets alone, and
            # the other way round.
            here = [(p, n) for p, n in mentions if group[p] == group[at]]
            start = max(sentence.rfind(", ", 0, at), sentence.rfind(";", 0, at))
            ends = [i for i in (sentence.find(", ", at), sentence.find(";", at)) if i >= 0]
            end = min(ends) if ends else len(sentence)
            near = [(abs(p - at), n) for p, n in here if start <= p < end]
            if near:
                cores = min(near)[1]
            elif len({n for _, n in here}) == 1:
                cores = here[0][1]
            elif not mentions and len(carried) == 1:
                cores = min(carried)
            else:
                cores = None
            scope = [s for s in scenarios if cores is None or s.cores == cores]
            # The list the figure's clause runs, when it names one.
            setups = [(value(m.group(1)), m.group(2)) for m in SETUP.finditer(sentence)
                      if start <= m.start() < end and group[m.start()] == group[at]]
            if setups:
                scope = [s for s in scope if s.setup in setups]
            ok = gives(scope, figure, unit)
            if unit is False:
                anywhere = figure in every
            elif unit is not None and unit.startswith("."):
                anywhere = gives(secs, figure, unit)
                if not ok and not anywhere:
                    if figure in every:  # else told once, above
                        failures.append("%s quotes %s %s, a figure of no results file's "
                                        "tables in that unit: %r" %
                                        (where, figure, unit[1:], sentence.strip()[:120]))
                    continue
            else:
                anywhere = gives(secs, figure, unit)
            what = ", ".join(filter(None, ["/".join(sorted(named))] +
                                    ["%s links of %s" % ("{:,.0f}".format(n), size)
                                     for n, size in setups] +
                                    [cores and "%d cores" % cores]))
            if ok:
                # The tool of the figure's clause, the last one named before
                # it: a figure of some tool's row must be of that tool's.
                said = [(p, ts) for p, ts in tools if start <= p < at and group[p] == group[at]]
                if said:
                    own = max(said)[1]
                    rows = [s.tools[t] for s in scope for t in s.tools]
                    if gives(rows, figure, unit) and \
                            not gives([s.tools[t] for s in scope for t in own if t in s.tools],
                                      figure, unit):
                        failures.append("%s quotes %s for %s, a figure of another tool's: %r" %
                                        (where, figure, "/".join(sorted(own)),
                                         sentence.strip()[:120]))
                # "On each": a figure of every machine the sentence names.
                machines = {n for _, n in mentions}
                if EACH.search(sentence, max(start, 0), end) and len(machines) >= 2:
                    for n in sorted(machines):
                        if not gives([s for s in scenarios if s.cores == n], figure, unit):
                            failures.append("%s quotes %s on each machine, not a figure of %d "
                                            "cores: %r" % (where, figure, n,
                                                           sentence.strip()[:120]))
                continue
            if unit is False and not anywhere:
                continue  # a figure of no results at all is told once, above
            if anywhere:
                failures.append("%s quotes %s for %s, a figure of other tables: %r" %
                                (where, figure, what or "its sentence", sentence.strip()[:120]))
            else:
                failures.append("%s quotes %s, a result of no results file's tables: %r" %
                                (where, figure, sentence.strip()[:120]))
    return failures


# What stands for a value in a quoted entry: a name in capitals (N, HOST,
# URL), a number, with the unit the program writes with it; a path.
PLACEHOLDER = re.compile(r"(?:\b[A-Z][A-Z_]*\b|\d+(?:[.,]\d+)*)(?: (?:ms|s|KiB|MiB)\b)?|"
                         r"[^\s:]*/[^\s:]*")


def quotes_of(text, roff=False):
    """The texts of `text` in double quotes (in roff, in its quotes or set
    in a font), whitespace made single spaces; not those in code."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
    text = re.sub(r"`[^`\n]*`", "", text)
    quotes = []
    if roff:
        # The names of entries after .TP are told apart from what varies in
        # them, and checked as such; roff's comments are not the page's. A
        # font request's words, joined as the page prints them, are one
        # text, which counts as quoted; its own quotes only group words.
        lines, kept = text.split("\n"), []
        for i, line in enumerate(lines):
            if line.startswith((".TH", '.\\"')) or (i > 0 and lines[i - 1] == ".TP"):
                continue
            macro, _, args = line.partition(" ")
            if macro in (".B", ".I", ".BI", ".IB", ".BR", ".RB", ".IR", ".RI"):
                words = roff_words(args)
                quotes.append(" ".join(words) if macro in (".B", ".I") else "".join(words))
            elif not line.startswith("."):
                kept.append(line)
        quotes += [m.group(1) for m in re.finditer(r"\\\(lq(.*?)\\\(rq", "\n".join(kept), re.S)]
    else:
        quotes = [m.group(1) for m in re.finditer(r'"((?:[^"\n]|\n(?!\s*\n))+)"', text)]
    out = []
    for quote in quotes:
        for a, b in ROFF + [("\\(pc", "\u00b7"), ("\\[u2026]", "\u2026")] if roff else []:
            quote = quote.replace(a, b)
        out.append(" ".join(quote.split()))
    return out


def quoted_messages(text, roff=False):
    """The texts of `text` in double quotes that read as the program's
    messages: three words or more, starting with a letter; the code's own
    quotes and file names are not."""
    out = []
    quotes = quotes_of(text, roff)
    if not roff:
        # A diagram in a code block names the entries it makes in quotes
        # too; a command's quoted arguments do not read as prose.
        for block in re.findall(r"^```.*?^```", text, flags=re.M | re.S):
            quotes += re.findall(r'"([^"\n]+)"', block)
    for quote in quotes:
        quote = quote.strip("(),;. ")
        words = quote.split()
        # Prose's words, not a setting's ("ControlMaster auto") or a path.
        if len(words) >= 3 and quote[0].isalpha() and "/" not in words[0] and \
                sum(w.isalpha() and w.islower() for w in words) >= 2:
            out.append(quote)
    return out


# What stands around a value in a quote, and the value in the code: a
# conversion, or a number written as it is.
GAP = " '.:=()[]\""
CODE_AT_VALUE = r"(?:%[-+ #0-9.]*[a-z]+|\d+)"
VALUE_BEFORE = r"(?:^|%s)[%s]*" % (CODE_AT_VALUE, re.escape(GAP))
VALUE_AFTER = r"[%s]*(?:$|%s)" % (re.escape(GAP), CODE_AT_VALUE)


def check_quotes(docs, strings, entries=()):
    """The quotes of the documents `docs` ((name, text, roff) triples) that
    read as the program's messages and hold a text no string of the
    program holds. A quote of one of the log's `entries` (as
    manual_messages gives them) with its values filled in is one."""
    failures = []
    patterns = [re.compile(".*?".join(map(re.escape, e)) + "$") for e in entries if e]
    for name, text, roff in docs:
        for quote in quoted_messages(text, roff):
            if any(p.match(quote) for p in patterns):
                continue
            for piece in re.split(r"[\s']*(?:%s)[\s']*" % FOREIGN.pattern, quote):
                parts = [p.strip(GAP) for p in PLACEHOLDER.split(piece)]
                for i, part in enumerate(parts):
                    # A text between two values stands between two of the
                    # code's: where the quote has a value, the string has a
                    # conversion or ends, so a word left out there shows.
                    left = VALUE_BEFORE if i > 0 else ""
                    right = VALUE_AFTER if i + 1 < len(parts) else ""
                    pattern = re.compile(left + re.escape(part) + right)
                    if len(part) >= 4 and not any(pattern.search(s) for s in strings):
                        failures.append("%s quotes %r, whose %r no string of the program "
                                        "holds" % (name, quote, part))
                failures += numbers_of(name, quote, parts, PLACEHOLDER.findall(piece), strings)
    return failures


# What the code has where a quote has a number: a conversion, or a number
# written as it is.
CODE_VALUE = r"(%[-+ #0-9.]*[a-z]+|\d+(?:[.,]\d+)*)"


def numbers_of(name, quote, parts, values, strings):
    """The numbers of a quote (its `values` between its texts `parts`) that
    the code writes as they are, and writes otherwise: "at least 11
    characters" where the program says 10. A number the code converts is a
    value, any one."""
    failures = []
    gap = "[%s]*" % re.escape(GAP)
    for i, v in enumerate(values):
        number = re.match(r"\d+(?:[.,]\d+)*", v)
        if not number:
            continue
        # The text on one side of the number, the one before if it is long
        # enough to tell, finds the places in the code that it fills.
        for pattern in [re.escape(parts[i]) + gap + CODE_VALUE if len(parts[i]) >= 4 else None,
                        CODE_VALUE + gap + re.escape(parts[i + 1])
                        if len(parts[i + 1]) >= 4 else None]:
            if pattern is None:
                continue
            found = [m.group(1) for s in strings for m in re.finditer(pattern, s)]
            if found and not any(f.startswith("%") or f == number.group(0) for f in found):
                failures.append("%s quotes %r, whose %s the program writes as %s" %
                                (name, quote, number.group(0), " or ".join(sorted(set(found)))))
            break
    return failures


# A figure as the batch line writes it, and as batch_line_forms puts it:
# digits, with commas or a point between them.
FIGURE = re.compile(r"\d+(?:[,.]\d+)*")
# Where a quote of the batch line may start: at the start of a part, or
# of a text after a comma inside one ("709 sizes unknown"). Where it may
# end: where a part ends, before the next part or the next count ("12 of
# 40 done" before ", 1 failed"). One that stops inside a part, as "63.1 of
# 63.9 MiB" of "63.1 of 63.9 MiB, 709 sizes unknown", says less than the
# line.
STARTS = r"(?:^|, | \u00b7 )"
ENDS = r"(?: \u00b7 |, (?=#\+? (?:failed|running|waiting)\b)|$)"


def line_form(text):
    """`text` with each figure put as "#", or "#.#" when it has a point."""
    return FIGURE.sub(lambda m: "#.#" if "." in m.group(0) else "#", text)


def batch_quotes(text, roff, forms):
    """The quotes of `text` that quote the batch line: those that hold its
    separator " · ", and those that start with a figure followed by a word
    the line writes after one ("709 sizes unknown", "12 of 40 done"), as
    `forms`, the line's forms, show."""
    # A figure, or two ("12/40", a clock), and the word after them, with
    # the figure after that word if one follows ("of #").
    lead = r"#(?:\.#)?(?:[/:]#)*\+? ([^\s,]+(?: #(?:\.#)?)?)"
    after = {m.group(1) for f in forms for m in re.finditer(lead, f)}
    out = []
    # A line shown as code is quoted no less than one in quotes.
    code = [] if roff else re.findall(r"`([^`\n]+)`", re.sub(r"^```.*?^```", "", text,
                                                              flags=re.M | re.S))
    for quote in quotes_of(text, roff) + code:
        # In roff a quote in the page's quotes comes with them, and with
        # what follows them.
        quote = quote.strip("\"(),;.: ")
        m = re.match(lead, line_form(quote))
        if " \u00b7 " in quote or (m and m.group(1) in after):
            out.append(quote)
    return out


def check_batch_lines(docs, forms):
    """The quotes of the batch line in the documents `docs` ((name, text,
    roff) triples) that are not a line it prints, nor whole parts of one:
    a word it does not write, a part cut short, parts in an order it does
    not give them or together where it never shows them together. `forms`
    are the lines it prints, as batch_line_forms gives them."""
    failures = []
    for name, text, roff in docs:
        for quote in batch_quotes(text, roff, forms):
            bad = [f for f in WRITTEN_FIGURE.findall(quote) if not AS_WRITTEN.match(f)]
            if bad:
                failures.append("%s quotes %r, whose %s the batch line never writes so" %
                                (name, quote, " and ".join(repr(f) for f in bad)))
                continue
            form = re.compile(STARTS + re.escape(line_form(quote)) + ENDS)
            if not any(form.search(f) for f in forms):
                failures.append("%s quotes %r, which is not the batch line or whole parts of "
                                "it as the program prints them" % (name, quote))
                continue
            # The links read are those done, failed, running and waiting:
            # the waiting count goes before the bytes and the rate do, so
            # with either shown, the counts shown add up to the total.
            m = COUNTED_LINE.match(quote)
            if m and (m.group(5) or m.group(6)):
                n = [int(g.replace(",", "")) if g else 0 for g in m.groups()[:5]]
                if n[0] + n[2] + n[3] + n[4] != n[1]:
                    failures.append("%s quotes %r, whose counts do not add up to the %s links "
                                    "read" % (name, quote, m.group(2)))
            # What arrived of the lengths announced is never more than them.
            of = re.search(r"(?:^| )(\d+\.\d) of (\d+\.\d) (?:B|KiB|MiB|GiB|TiB)\b", quote)
            if of and float(of.group(1)) > float(of.group(2)):
                failures.append("%s quotes %r, with more arrived than announced" % (name, quote))
            # The time left is what is left of the lengths announced at the
            # rate shown, rounded up; what ended short of its length leaves
            # less, never more. So it is at most the longest that the
            # figures shown, each rounded to its last digit, allow.
            most = most_time_left(quote)
            left = re.search(r"about (\d+)(?::(\d\d))?(?::(\d\d))? left", quote)
            if most is not None and left:
                parts = [int(g) for g in left.groups() if g is not None]
                seconds = 0
                for part in parts:
                    seconds = seconds * 60 + part
                if seconds > most:
                    failures.append("%s quotes %r, whose time left the bytes left and the "
                                    "rate shown rule out (%d s at most)" % (name, quote, most))
            # The links not sized are the waiting ones and the running ones
            # with no length yet: never fewer than those waiting.
            unsized = UNSIZED.search(quote)
            if m and m.group(5) and unsized and (int(unsized.group(1).replace(",", "")) <
                                                 int(m.group(5).replace(",", ""))):
                failures.append("%s quotes %r, with fewer links not sized than waiting" %
                                (name, quote))
    return failures


UNIT = {"B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30, "TiB": 1 << 40}


def most_time_left(quote):
    """The most seconds a batch line quoted as `quote` can show left, from
    its "X of Y UNIT" and its rate; None without both."""
    of = re.search(r"(?:^| )(\d+(?:\.\d)?) of (\d+(?:\.\d)?) (B|KiB|MiB|GiB|TiB)\b", quote)
    rate = re.search(r"\u00b7 (\d+(?:\.\d)?) (B|KiB|MiB|GiB|TiB)/s(?! on average)", quote)
    if not of or not rate:
        return None
    # Each figure is rounded to its last digit: a tenth of its unit, or a
    # byte.
    unit = UNIT[of.group(3)]
    half = 0.05 * unit if unit > 1 else 0.5
    left = float(of.group(2)) * unit - float(of.group(1)) * unit + 2 * half
    rate_unit = UNIT[rate.group(2)]
    least_rate = float(rate.group(1)) * rate_unit - (0.05 * rate_unit if rate_unit > 1 else 0.5)
    if least_rate <= 0:
        return None
    return math.ceil(max(0.0, left) / least_rate)


# A figure of a quote, and the forms the batch line writes figures in: a
# count in groups of three, bytes with one decimal, a clock's minutes and
# seconds in two digits. The forms above put every figure as "#", so
# "4039" or "4.50" would pass for "4,039" or "4.5" there.
WRITTEN_FIGURE = re.compile(r"\d[\d,.:]*\d|\d")
AS_WRITTEN = re.compile(r"^(?:(?:0|[1-9]\d{0,2}(?:,\d{3})*)|\d+\.\d|\d+(?::\d\d){1,2})$")
UNSIZED = re.compile(r"(\d[\d,]*)\+? sizes unknown")


# The counts of a batch line whose waiting count, or the bytes or the rate,
# are shown.
COUNTED_LINE = re.compile(r"(\d[\d,]*) of (\d[\d,]*)\+? done, (\d[\d,]*) failed, "
                          r"(\d[\d,]*) running(?:, (\d[\d,]*)\+? waiting)?"
                          r"( \u00b7 \d)?")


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
    args = sys.argv[1:]
    forms = None
    if args[:1] == ["--batch-line-forms"] and len(args) >= 2:
        forms = subprocess.run([args[1]], check=True, capture_output=True,
                               text=True).stdout.splitlines()
        args = args[2:]
    if args == ["--write"]:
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
    strings = code_strings(sources)
    failures += check_messages(others[1][1], readme, strings)
    docs = [("README.md", readme, False), ("doc/design.md", others[0][1], False),
            ("doc/quernfeld.1.in", others[1][1], True)]
    failures += check_quotes(docs, strings, manual_messages(others[1][1]))
    if forms is None:
        print("the documents' quotes of the batch line are not checked: give "
              "--batch-line-forms BINARY (the build's batch_line_forms)", file=sys.stderr)
    else:
        failures += check_batch_lines(docs + [("doc/benchmarks.md", doc, False)], forms)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
