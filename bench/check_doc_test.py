"""The check of the benchmark figures in the documents, on small fixtures."""

import os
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
        ]
        for name, text, want in cases:
            with self.subTest(name):
                got = check_doc.check(doc(""), readme, lambda path: RESULTS,
                                      [("doc/design.md", text)])
                self.assertEqual(len(got), len(want), got)
                for g, w in zip(got, want):
                    self.assertTrue(g.startswith(w), (g, w))

    def test_messages(self):
        manual = (".SH LOG\n.TP\n.B Start downloading...\nThe start.\n.TP\n"
                  ".BI \"Interrupted: \" N \" downloads did not finish\"\nThe end.\n"
                  ".TP\n.BI Get\\ \\(dq URL \"\\(dq: transfer closed with \" N\n.SH SEE ALSO\n")
        code = ['log.Print({"Start downloading..."});',
                'log.Printf("Interrupted: %d downloads "\n  "did not finish", n);']
        readme = "```\n2027/01/02 20:09:12 Interrupted: 3 downloads did not finish\n```\n"
        cases = [
            ("as the code says", manual, readme, code, []),
            ("reworded in the code", manual, readme,
             [code[0], 'log.Printf("Interrupted: %d downloads unfinished", n);'],
             ["doc/quernfeld.1.in, LOG quotes 'downloads did not finish'"]),
            ("an entry the manual does not name", manual,
             readme + "```\n2027/01/02 20:09:12 Stopped\n```\n", code,
             ["README.md shows the entry 'Stopped'"]),
        ]
        for name, man, text, sources, want in cases:
            with self.subTest(name):
                got = check_doc.check_messages(man, text, check_doc.code_strings(sources))
                self.assertEqual(len(got), len(want), got)
                for g, w in zip(got, want):
                    self.assertTrue(g.startswith(w), (g, w))


if __name__ == "__main__":
    unittest.main()
