"""The check of the benchmark figures in the documents, on small fixtures."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_doc  # noqa: E402
import report  # noqa: E402

COMMIT = "0" * 40
RESULTS = {
    "machine": {"cores_online": 2, "taskset": None, "cores_used": 2, "commit": COMMIT,
                "date": "2026-12-25T00:00:00+00:00", "versions": {}, "stdout": "/dev/null"},
    "runs": 1, "notes": "",
    "scenarios": [{"name": "S3", "links": 10, "size": 65536, "kind": "", "setup": {},
                   "peers": ["curl --parallel"],
                   "tools": {t: [{"wall": w, "cpu": 0.5, "rss": 9.0, "problem": None}]
                             for t, w in (("quernfeld", 0.78), ("curl --parallel", 2.06))}}],
}


def doc(prose, tables=None):
    if tables is None:
        tables = report.tables(RESULTS)
    return "%s\n<!-- tables doc/bench/x.json -->\n%s\n<!-- end tables -->\n" % (prose, tables)


class CheckDocTest(unittest.TestCase):
    def test_cases(self):
        readme = ("# quernfeld\n## How fast\n- 10 files in %s s.\n## More\n"
                  "- the line \"1.5 of 2.0 MiB\" and `0.3 s` are quoted, not figures\n")
        cases = [
            ("figures from the tables", doc("S3 takes 0.78 s against 2.06 s."),
             readme % "0.78", COMMIT, []),
            ("a figure typed by hand", doc("S3 takes 0.77 s."), readme % "0.78", COMMIT,
             ["doc/benchmarks.md quotes 0.77"]),
            ("an old figure in the README", doc(""), readme % "1.75", COMMIT,
             ["README.md, How fast quotes 1.75"]),
            ("tables edited", doc("", report.tables(RESULTS).replace("0.78", "0.70")),
             readme % "0.78", COMMIT, ["the tables of doc/bench/x.json"]),
            ("an uncommitted tree", doc(""), readme % "0.78", COMMIT + " with uncommitted changes",
             ["doc/bench/x.json: its tree is"]),
            ("an old figure elsewhere in the README", doc(""),
             readme % "0.78" + "S3 took 0.79 s.\n", COMMIT, ["README.md quotes 0.79"]),
        ]
        for name, text, readme_text, commit, want in cases:
            with self.subTest(name):
                results = dict(RESULTS, machine=dict(RESULTS["machine"], commit=commit))
                # The tables as the file's own results print them.
                if commit != COMMIT:
                    text = text.replace(report.tables(RESULTS), report.tables(results))
                got = check_doc.check(text, readme_text, lambda path: results)
                self.assertEqual(len(got), len(want), got)
                for g, w in zip(got, want):
                    self.assertTrue(g.startswith(w), (g, w))

    def test_other_documents(self):
        readme = "# quernfeld\n## How fast\n- 0.78 s\n"
        cases = [
            ("a figure of the tables", "S3 takes 0.78 s.", []),
            ("a figure of none", "S3 takes 0.31 s.", ["doc/design.md quotes 0.31"]),
            ("measured apart, and said so",
             "Measured once, <!-- measured apart -->16 took 0.32 s<!-- end measured -->.", []),
            ("the manual's mark", '.\\" measured apart\n0.32 s\n.\\" end measured\n', []),
            ("a quote", 'The line reads "4.5 of 9.0 MiB".', []),
            # A decimal with its unit is one of a column in that unit: the
            # digits of a ratio, or of the memory, are no time.
            ("each figure in its unit", "S3 takes 0.78 s in 9.0 MiB, 0.38 of curl's time.", []),
            ("a ratio's digits as seconds", "S3 takes 0.38 s.", ["doc/design.md quotes 0.38 s"]),
            ("the memory's digits as seconds", "S3 takes 9.0 s.", ["doc/design.md quotes 9.0 s"]),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                got = check_doc.check(doc(""), readme, lambda path: RESULTS,
                                      [("doc/design.md", text)])
                self.assertEqual(len(got), len(want), got)
                for g, w in zip(got, want):
                    self.assertTrue(g.startswith(w), (g, w))

    def test_figures_of_their_scenario_and_machine(self):
        # Two results files, one of 2 cores and one of 15, each with S3 and
        # a rate-limited S13 that lost links.
        def results(cores, walls, failed):
            machine = dict(RESULTS["machine"], cores_online=15, cores_used=cores)
            # quernfeld's standard output in a file: the bytes it wrote.
            s3 = dict(RESULTS["scenarios"][0], tools={
                t: [dict({"wall": w, "cpu": 0.5, "rss": 9.0, "problem": None},
                         **({"shown": 1_834_670} if t == "quernfeld" else {}))]
                for t, w in zip(("quernfeld", "curl --parallel"), walls)})
            s13 = {"name": "S13", "links": 1000, "size": 65536, "kind": "", "peers": [],
                   "setup": {"limit": [500, 50, 1]},
                   "tools": {"quernfeld": [{"wall": walls[0] * 4, "cpu": 0.5, "rss": 9.0,
                                            "problem": None, "failed": f} for f in failed]}}
            return dict(RESULTS, machine=machine, scenarios=[s3, s13])

        files = {"doc/bench/2.json": results(2, (0.78, 2.06), (23, 21, 23)),
                 "doc/bench/15.json": results(15, (0.41, 1.53), (29, 31, 29))}
        tables = "".join("<!-- tables %s -->\n%s\n<!-- end tables -->\n"
                         % (path, report.tables(r).rstrip("\n")) for path, r in files.items())
        readme = "# quernfeld\n## How fast\n- 0.78 s\n"
        cases = [
            ("each figure of its machine",
             "On 2 cores S3 takes 0.78 s, and 0.41 s on 15. S13 loses 23 of 1,000 on 2 "
             "cores, with 29 lost on 15.", []),
            ("two machines' figures swapped", "S3 takes 0.41 s on 2 cores and 0.78 s on 15.",
             ["doc/design.md quotes 0.41 for S3, 2 cores", "doc/design.md quotes 0.78 for S3, 15"]),
            ("the machine said first", "On 15 cores, S3 in 0.78 s.",
             ["doc/design.md quotes 0.78 for S3, 15 cores"]),
            ("another scenario's figure", "S13 takes 0.78 s on 2 cores.",
             ["doc/design.md quotes 0.78 for S13, 2 cores"]),
            ("the scenario of the paragraph", "S13 is limited.\nIt takes 0.78 s on 2 cores.",
             ["doc/design.md quotes 0.78 for S13, 2 cores"]),
            ("the list the clause names", "On 2 cores, 1,000 links of 64 KiB in 0.78 s.",
             ["doc/design.md quotes 0.78 for 1,000 links of 64 KiB, 2 cores"]),
            ("links lost, typed wrong", "On 2 cores S13 in 3.12 s with 24 lost.",
             ["doc/design.md quotes 24, a result of no"]),
            ("links lost, swapped", "S13 with 29 lost on 2 cores, and 23 lost on 15.",
             ["doc/design.md quotes 29 for S13, 2 cores", "doc/design.md quotes 23 for S13, 15"]),
            ("a list of counts", "S13 loses 23 and 29.", []),
            ("a list of counts, one typed wrong", "S13 loses 23 and 28.",
             ["doc/design.md quotes 28, a result of no"]),
            ("seconds in whole numbers", "S3 took 0.78 s on 2 cores, and 9 s on 15.",
             ["doc/design.md quotes 9, a result of no"]),
            ("whole seconds that round a result", "S3 takes 2 s on 15 cores for curl.", []),
            # What is not a result: a setting, a bound, a rounded figure, a
            # count of the setup, and a run of the end-to-end tests.
            ("plain counts", "S3 runs 10 links of 64 KiB on 2 cores in 0.78 s, 4 at once, "
             "drawing every 10 ms, about 3 s at most.", []),
            ("a bound", "Up to 11 of 100 links lost in the end-to-end row on 2 cores.", []),
            # The tool a figure's clause names before it, in code or not.
            ("each tool's figure", "On 2 cores S3 takes 0.78 s, where `curl --parallel` "
             "takes 2.06 s.", []),
            ("two tools' figures swapped",
             "On 2 cores quernfeld takes 2.06 s for S3, and `curl --parallel` 0.78 s.",
             ["doc/design.md quotes 2.06 for quernfeld",
              "doc/design.md quotes 0.78 for curl --parallel"]),
            ("a sentence of the machine its list's item names",
             "- On 2 cores S3 takes 0.78 s.\n  S13 loses 29.",
             ["doc/design.md quotes 29 for S13, 2 cores"]),
            ("a count on each machine, of one", "S13 loses 23 on each, on 2 cores and on 15.",
             ["doc/design.md quotes 23 on each machine, not a figure of 15 cores"]),
            ("bytes a run wrote", "Standard output in a file: 1,834,670 bytes at most for "
             "the 10 links of 64 KiB.", []),
            ("bytes a run wrote, typed wrong", "Standard output in a file: 1,834,760 bytes at "
             "most for the 10 links of 64 KiB.", ["doc/design.md quotes 1,834,760, a result"]),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                got = check_doc.check(tables, readme, files.get, [("doc/design.md", text)])
                self.assertEqual(len(got), len(want), got)
                for g, w in zip(got, want):
                    self.assertTrue(g.startswith(w), (g, w))

    def test_quoted_messages(self):
        manual = (".SH LOG\n.TP\n.BI \"The service takes at most \" N \" downloads at once (\" "
                  "STATUS \"); asking \" HOST \" for no more\"\nOnce a host.\n.SH LIMITS\n")
        code = ['log.Printf("The service takes at most %d downloads at once (%s); asking "\n'
                '  "%s for no more", n, status, host);',
                'return Error::Msg("the video id must be at least 10 characters long");',
                'line.append("the service asks to wait");']
        cases = [
            ("as the code says",
             'The log says "The service takes at most 20 downloads at once (503 Service '
             'Unavailable); asking HOST\nfor no more" and the line "the service asks to wait".',
             False, []),
            ("reworded in the code", 'The log says "The service allows 20 downloads at once".',
             False, ["doc/design.md quotes 'The service allows 20 downloads at once'"]),
            ("an error's text", 'It fails with "the video id must be 10 characters long".',
             False, ["doc/design.md quotes 'the video id must be 10 characters long'"]),
            # A number the program writes as it is stands in the quote as it
            # is; one it converts may be any.
            ("a number of the code's text", 'It fails with "the video id must be at least 10 '
             'characters long".', False, []),
            ("a number of the code's text, misquoted", 'It fails with "the video id must be at '
             'least 11 characters long".', False,
             ["doc/design.md quotes 'the video id must be at least 11 characters long'"]),
            ("reworded in a diagram's code block",
             '```\n wait for every task\n last drawing, "the service asks for a wait"\n```\n',
             False, ["doc/design.md quotes 'the service asks for a wait'"]),
            ("a command's quoted argument in a code block",
             '```sh\nprintf "%s\\n" "$root/dl.txt"\n```\n', False, []),
            ("not a message", 'A line "12 of 40 done" and a setting "ControlMaster auto, '
             'ControlPersist 60", the file "./output/a b c.mp4".', False, []),
            ("the manual's quotes", manual + "An ID that is short gives\n"
             "\\(lqthe video id must be at least 10 characters long\\(rq.\n"
             '.B "the service asks to wait"\n', True, []),
            ("the manual's quotes, reworded", manual + "An ID that is short gives\n"
             "\\(lqthe video ID is too short\\(rq.\n"
             '.BI "The service asks to " wait " for a while"\n', True,
             ["doc/design.md quotes 'the video ID is too short'",
              "doc/design.md quotes 'The service asks to wait for a while'"]),
        ]
        for name, text, roff, want in cases:
            with self.subTest(name):
                man = text if roff else manual
                got = check_doc.check_quotes([("doc/design.md", text, roff)],
                                             check_doc.code_strings(code),
                                             check_doc.manual_messages(man))
                # One failure a quote, however many of its texts are not there.
                quotes = sorted({g.split(", whose")[0] for g in got})
                self.assertEqual(len(quotes), len(want), got)
                for g, w in zip(quotes, sorted(want)):
                    self.assertTrue(g.startswith(w), (g, w))

    def test_quoted_batch_line(self):
        # What the batch line prints, quoted with a word the program does
        # not write, cut inside a part, with parts it never shows together,
        # or with counts that do not add up, fails; whole parts of a line
        # it prints pass.
        path = os.environ.get("QUERNFELD_BATCH_LINE_FORMS")
        if not path:
            self.skipTest("needs the build's batch_line_forms, which CTest gives")
        forms = subprocess.run([path], check=True, capture_output=True,
                               text=True).stdout.splitlines()
        line = "4,039 of 5,000 done, 0 failed, 252 running, 709 waiting \u00b7 63.1 of 63.9 MiB"
        cases = [
            ("a whole line", '"12 of 40 done, 1 failed, 27 running \u00b7 96.4 of 210.0 MiB '
             '\u00b7 35.2 MiB/s \u00b7 about 0:03 left"', False, 1, 0),
            ("a word the program does not write",
             'While links wait, it reads "63.1 of 63.9 MiB, 709 sizes not known".', False, 1, 1),
            ("a part cut short", '"%s \u00b7 sho"' % line, False, 1, 1),
            ("the bytes without the links not sized", '"%s"' % line, False, 1, 1),
            ("a figure written otherwise", 'the rate, as "4 MiB/s"', False, 1, 1),
            ("parts never shown together",
             '"0 of 4 done, 1 failed \u00b7 4.5 of 9.0 MiB, 2 sizes unknown"', False, 1, 1),
            ("counts that do not add up", '"12 of 40 done, 1 failed, 27 running, 5 waiting"',
             False, 1, 1),
            ("parts alone", 'it says "709 sizes unknown", or "63.1 of 63.9 MiB" when all '
             'are sized', False, 2, 0),
            ("the floors while the list is read",
             '"4,039 of 4,500+ done, 0 failed, 252 running, 209+ waiting"', False, 1, 0),
            ("the counts shortened, in roff", '.RB ( "40,390/100,000 done" ).', True, 1, 0),
            ("in roff, in its quotes and with its separators",
             '.RB \\(lq "12 of 40 done, 1 failed, 27 running \\(pc 96.4 of 210.0 MiB" \\(rq:',
             True, 1, 0),
            ("figures quoted that are no batch line", 'as "1 download", "3 of them"', False, 0, 0),
            ("a line in code", 'it shows `5 of 4 done, 9 failed, 3 running \u00b7 4.5 of 9.0 MiB`',
             False, 1, 1),
            ("more arrived than announced",
             '"0 of 4 done, 1 failed, 3 running \u00b7 9.5 of 9.0 MiB"', False, 1, 1),
            ("a count not grouped", '"4039 of 4500+ done"', False, 1, 1),
            ("bytes with two decimals", '"0 of 4 done, 1 failed, 3 running \u00b7 4.50 of 9.00 MiB"',
             False, 1, 1),
            ("a clock's seconds in one digit", '"4.6 MiB/s \u00b7 about 0:1 left"', False, 1, 1),
            ("fewer links not sized than waiting",
             '"12 of 40+ done, 1 failed, 2 running, 25+ waiting \u00b7 96.4 of 210.0 MiB, '
             '3+ sizes unknown"', False, 1, 1),
            ("the waiting ones and two running not sized",
             '"12 of 40+ done, 1 failed, 2 running, 25+ waiting \u00b7 96.4 of 210.0 MiB, '
             '27+ sizes unknown"', False, 1, 0),
        ]
        for name, text, roff, quotes, want in cases:
            with self.subTest(name):
                seen = check_doc.batch_quotes(text, roff, forms)
                self.assertEqual(len(seen), quotes, seen)
                got = check_doc.check_batch_lines([("doc/design.md", text, roff)], forms)
                self.assertEqual(len(got), want, got)

    def test_quoted_time_left(self):
        # 4.5 MiB left at 4.6 MiB/s is about a second, never three minutes;
        # a transfer that ended short leaves less, so less time is no fault.
        path = os.environ.get("QUERNFELD_BATCH_LINE_FORMS")
        if not path:
            self.skipTest("needs the build's batch_line_forms, which CTest gives")
        forms = subprocess.run([path], check=True, capture_output=True,
                               text=True).stdout.splitlines()
        line = ('"0 of 4 done, 1 failed, 3 running \u00b7 4.5 of 9.0 MiB \u00b7 %s/s '
                '\u00b7 about %s left"')
        cases = [("three minutes", "4.6 MiB", "3:00", 1),
                 ("a second", "4.6 MiB", "0:01", 0),
                 ("less, as one ended short", "4.6 MiB", "0:00", 0),
                 ("rounded up past the figures", "4.6 MiB", "0:03", 1)]
        for name, rate, left, want in cases:
            with self.subTest(name):
                got = check_doc.check_batch_lines(
                    [("doc/design.md", line % (rate, left), False)], forms)
                self.assertEqual(len(got), want, got)

    def test_messages(self):
        manual = (".SH LOG\n.TP\n.B Start downloading...\nThe start.\n.TP\n"
                  ".BI \"Interrupted: \" N \" downloads did not finish\"\nThe end.\n"
                  ".TP\n.BI \"Failed to download \" LINK\nIt failed.\n"
                  ".TP\n.BI \"Message: \" TEXT\nWhy.\n"
                  ".TP\n.BI Get\\ \\(dq URL \"\\(dq: transfer closed with \" N\n.SH SEE ALSO\n")
        code = ['log.Print({"Start downloading..."});',
                'log.Printf("Interrupted: %d downloads "\n  "did not finish", n);',
                'log.Print({"Failed to download ", line});',
                'log.Print({"Message: ", error});',
                'return info.Prefix("getVideoInfo error=");']
        readme = "```\n2027/01/02 20:09:12 Interrupted: 3 downloads did not finish\n```\n"
        failed = ("```\n2027/01/02 20:09:12 Failed to download dQ4sampleA1\n"
                  "2027/01/02 20:09:12 Message: getVideoInfo %s=Get \"http://h/x\": "
                  "Could not resolve host: h\n```\n")
        cases = [
            ("as the code says", manual, readme, code, []),
            ("reworded in the code", manual, readme,
             [code[0], 'log.Printf("Interrupted: %d downloads unfinished", n);'] + code[2:],
             ["doc/quernfeld.1.in, LOG quotes 'downloads did not finish'"]),
            ("an entry the manual does not name", manual,
             readme + "```\n2027/01/02 20:09:12 Stopped\n```\n", code,
             ["README.md shows the entry 'Stopped'"]),
            # What fills the gap of "Message: " is the program's words too;
            # a link there is not.
            ("a failure as the code says", manual, failed % "error", code, []),
            ("a failure's message misquoted", manual, failed % "err", code,
             ["README.md shows the entry 'Message: getVideoInfo err="]),
            ("an entry cut inside a word", manual.replace("Start downloading...", "Start downloa"),
             readme, code, ["doc/quernfeld.1.in, LOG quotes 'Start downloa'"]),
        ]
        for name, man, text, sources, want in cases:
            with self.subTest(name):
                got = check_doc.check_messages(man, text, check_doc.code_strings(sources))
                self.assertEqual(len(got), len(want), got)
                for g, w in zip(got, want):
                    self.assertTrue(g.startswith(w), (g, w))


if __name__ == "__main__":
    unittest.main()
