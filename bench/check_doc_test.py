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
        readme = "# quernfeld\n## How fast\n- 10 files in %s s.\n## More\n- 1.5 of nothing\n"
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


if __name__ == "__main__":
    unittest.main()
