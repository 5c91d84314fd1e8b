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
from fake_service import STREAM_HOST  # noqa: E402
from test_e2e import SERVICE_HOST, E2ETest  # noqa: E402


class PacingTest(E2ETest):
    def make_list(self, links, prefix="lim"):
        ids = ["%s%08d" % (prefix, i) for i in range(links)]
        bodies = {}
        for vid in ids:
            bodies[vid] = sample_bytes(vid, 2000)
            self.fake.add_video(vid, vid, body=bodies[vid])
        return ids, bodies

    def run_limited(self, ids, bodies):
        """Runs the list against the limit set, checks that what was not
        refused landed whole, and gives the run, the failed IDs, the hold
        entries and the wall."""
        proxy = self.fake.start_processes(4)
        start = time.monotonic()
        run = self.run_list("".join(v + "\n" for v in ids), env={"http_proxy": proxy})
        elapsed = time.monotonic() - start
        failed = {e[len("Failed to download "):] for e in run.entries
                  if e.startswith("Failed to download ")}
        messages = [e for e in run.entries if e.startswith("Message:")]
        self.assertEqual(messages, ["Message: getVideoInfo error=non 200 status code received"]
                         * len(failed))
        self.assertEqual(len(failed), self.fake.limit.refused)
        self.assertEqual(run.status, 0)
        self.assertFiles(run.outputs(),
                         {vid + ".mp4": bodies[vid] for vid in ids if vid not in failed})
        holds = [e for e in run.entries if "asks to" in e or "refuses every" in e]
        self.assertNotIn(b"asks to", run.stdout)
        return run, failed, holds, elapsed

    def test_each_kind_of_limit_fails_few_links_and_is_kept_to(self):
        # 500 video-info requests a second. Unpaced, the program asked as
        # fast as loopback allows and lost 95 % of such a list. The list
        # needs 12 s at the limit; meeting it costs a hold of a second where
        # the service names one, 50 ms where it does not.
        rows = [
            # shape, burst, Retry-After
            ("wait", 50, "1"),      # nginx's limit_req, the burst waiting
            ("nodelay", 50, None),  # the burst goes at once, no wait named
            ("window", 0, None),    # 500 in each second, a wait to its end
        ]
        links, rate = 6000, 500
        for shape, burst, retry_after in rows:
            with self.subTest(shape=shape):
                ids, bodies = self.make_list(links, shape)
                self.fake.limit_info(rate, burst, retry_after, shape)
                run, failed, holds, elapsed = self.run_limited(ids, bodies)
                self.assertLessEqual(len(failed), links * 5 // 100, sorted(failed)[:10])
                # Each hold is told of once, however many requests it refused.
                # A sanitizer's build, slower on every request, measures the
                # host with its own delays in it, and may hold more often.
                # Against a window each probe beyond its count costs a wait to
                # its end, and a first count read too high falls a tenth a
                # wait: on 2 cores that came to 7 waits in one run of five.
                # A wait every second of the list's 12 would be a collapse.
                if not os.environ.get("QUERNFELD_SANITIZE"):
                    self.assertLessEqual(len(holds), 8 if shape == "window" else 3, holds)
                self.assertTrue(all("refuses every" not in h for h in holds), holds)
                if retry_after is None:
                    # The first refusal holds for about a round trip.
                    told = re.compile(r"The service asks (to slow down \(429 Too Many Requests\); "
                                      r"waiting \d+ ms, then asking|to wait 1 s \(429 Too Many "
                                      r"Requests\); asking) %s more slowly$" % re.escape(SERVICE_HOST))
                    self.assertTrue(holds and all(told.match(h) for h in holds), holds)
                # A sanitizer's build spends its own time on every request.
                if not os.environ.get("QUERNFELD_SANITIZE"):
                    self.assertLess(elapsed, 1.3 * links / rate)

    def test_refusals_at_random_cost_only_the_links_refused(self):
        # A share refused whatever the rate is no limit to slow down for:
        # the rest goes at full speed, and no entry says that the service
        # refuses every request.
        links = 3000
        ids, bodies = self.make_list(links, "free")
        proxy = self.fake.start_processes(4)
        start = time.monotonic()
        run = self.run_list("".join(v + "\n" for v in ids), env={"http_proxy": proxy})
        free = time.monotonic() - start
        self.assertEqual(run.status, 0)
        ids, bodies = self.make_list(links, "rand")
        self.fake.limit_info(0.3, 0, None, "chance")
        run, failed, holds, elapsed = self.run_limited(ids, bodies)
        self.assertTrue(all("refuses every" not in h for h in holds), holds)
        self.assertLessEqual(len(holds), 1, holds)
        self.assertGreater(len(failed), links * 25 // 100)
        if not os.environ.get("QUERNFELD_SANITIZE"):
            self.assertLess(elapsed, 1.5 * free + 0.3, (elapsed, free))

    def test_a_host_that_serves_a_few_at_once_loses_a_few_links(self):
        # 4 streams at once, each about 0.3 s, and 503 with no Retry-After
        # beyond. All at once, 96 of the 100 links failed; the start of 8
        # and a probe now and then cost a handful, and the list takes about
        # the 25 waves of 4 that it needs.
        links, at_once, stream = 100, 4, 0.3
        ids = ["conn%08d" % i for i in range(links)]
        bodies = {}
        for vid in ids:
            bodies[vid] = sample_bytes(vid, 3000)
            # Three pieces, two waits between them.
            self.fake.add_video(vid, vid, body=bodies[vid], piece=1000, delay=stream / 2)
        self.fake.at_once = at_once
        start = time.monotonic()
        run = self.run_list("".join(v + "\n" for v in ids))
        elapsed = time.monotonic() - start
        self.assertEqual(run.status, 0)
        failed = {e[len("Failed to download "):] for e in run.entries
                  if e.startswith("Failed to download ")}
        self.assertEqual(len(failed), self.fake.busy_refused, run.entries[:20])
        # The first 8 at once cost 4, then a probe or two, and now and then
        # a place this service frees late: 4 to 6 in all on 2 cores, where
        # a window grown on each served answer, its refused places filled
        # again, lost 5 to 11. A sanitizer's build reads the refusals so
        # much later that more go meanwhile (13 under ThreadSanitizer): it
        # is held to a limit kept to, against 96 lost with none.
        self.assertLessEqual(len(failed), 30 if os.environ.get("QUERNFELD_SANITIZE") else 10,
                             sorted(failed))
        self.assertFiles(run.outputs(),
                         {vid + ".mp4": bodies[vid] for vid in ids if vid not in failed})
        told = [e for e in run.entries if "downloads at once" in e]
        self.assertEqual(told, ["The service takes at most %d downloads at once from here "
                                "(503 Service Unavailable); asking %s for no more"
                                % (at_once, STREAM_HOST)])
        if not os.environ.get("QUERNFELD_SANITIZE"):
            self.assertLess(elapsed, 1.3 * links / at_once * stream + 1)


if __name__ == "__main__":
    unittest.main()
