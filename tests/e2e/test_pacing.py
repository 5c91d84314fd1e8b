"""End-to-end test of a service that limits how fast it may be asked: the
program slows down to what the service takes, so that only the requests in
flight when the limit is first met fail."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fake_service import sample_bytes  # noqa: E402
from test_e2e import SERVICE_HOST, E2ETest  # noqa: E402


class PacingTest(E2ETest):
    def test_a_rate_limit_fails_few_links_and_is_kept_to(self):
        # 500 video-info requests a second, 50 more waiting at most, as
        # nginx's limit_req limits them; 429 with Retry-After: 1 beyond.
        # Unpaced, the program asked as fast as loopback allows and lost 95 %
        # of such a list. The list needs 8 s at the limit; the one hold of
        # 1 s that meeting it costs is an eighth of that (with 2,000 links,
        # a quarter, and a busy machine's run came within 4 % of the bound).
        links, rate = 4000, 500
        ids = ["lim%08d" % i for i in range(links)]
        bodies = {}
        for vid in ids:
            bodies[vid] = sample_bytes(vid, 2000)
            self.fake.add_video(vid, vid, body=bodies[vid])
        self.fake.limit_info(rate, 50, "1")
        proxy = self.fake.start_processes(4)
        start = time.monotonic()
        run = self.run_list("".join(v + "\n" for v in ids), env={"http_proxy": proxy})
        elapsed = time.monotonic() - start

        failed = {e[len("Failed to download "):] for e in run.entries
                  if e.startswith("Failed to download ")}
        messages = [e for e in run.entries if e.startswith("Message:")]
        self.assertEqual(messages, ["Message: getVideoInfo error=non 200 status code received"]
                         * len(failed))
        self.assertLessEqual(len(failed), links * 5 // 100, sorted(failed)[:10])
        self.assertEqual(len(failed), self.fake.limit.refused)
        self.assertEqual(run.status, 0)
        self.assertFiles(run.outputs(),
                         {vid + ".mp4": bodies[vid] for vid in ids if vid not in failed})
        # Each hold is told of once, however many requests it refused.
        holds = [e for e in run.entries if "asks to" in e]
        self.assertEqual(set(holds), {"The service asks to wait 1 s (429 Too Many Requests); "
                                      "asking %s more slowly" % SERVICE_HOST}, holds)
        self.assertLessEqual(len(holds), 2)
        self.assertNotIn(b"asks to", run.stdout)
        # A sanitizer's build spends its own time on every request.
        if not os.environ.get("QUERNFELD_SANITIZE"):
            self.assertLess(elapsed, 1.3 * links / rate)


if __name__ == "__main__":
    unittest.main()
