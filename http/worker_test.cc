#include "http/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/admission.h"
#include "http/multi.h"
#include "http/request.h"

namespace quernfeld::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStart = static_cast<int>(kStartInFlight);

// The URL of the request that `easy` carries.
std::string UrlOf(CURL* easy) {
  Engine::Request* req = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &req);
  return req->url();
}

// libcurl's multi handle as the loop sees it, with no socket behind it:
// transfers end when the test says so, and every wait returns at once.
class FakeMulti final : public Multi {
 public:
  int Wait(int timeout_ms) override {
    timeouts.push_back(timeout_ms);
    return 0;
  }
  bool Act(int) override { return false; }
  std::optional<Clock::time_point> Timer() const override { return timer; }
  void ActOnTimer() override { timer.reset(); }
  CURL* NextDone(CURLcode* code) override {
    if (ended.empty()) return nullptr;
    CURL* easy = ended.front();
    ended.pop_front();
    *code = CURLE_OK;
    return easy;
  }
  CURLMcode Add(CURL* easy) override {
    in_flight.push_back(easy);
    added.push_back(UrlOf(easy));
    most = std::max(most, in_flight.size());
    return CURLM_OK;
  }
  void Remove(CURL* easy) override { std::erase(in_flight, easy); }
  void SetMaxConnections(long) override {}
  void Wake() override {}

  // Ends the `i`-th oldest transfer in flight: the loop hears of it when it
  // next reaps.
  void End(size_t i) { ended.push_back(in_flight.at(i)); }

  std::optional<Clock::time_point> timer;
  std::vector<int> timeouts;
  std::vector<CURL*> in_flight;
  std::vector<std::string> added;  // the URLs handed over, in order
  std::deque<CURL*> ended;
  size_t most = 0;  // in flight at once
};

std::string Url(const std::string& host, int n) {
  return "http://" + host + "/" + std::to_string(n);
}

}  // namespace

// Workers of an engine of their own, each over a FakeMulti, driven a turn
// at a time as the thread's loop drives them.
class WorkerTest : public testing::Test {
 protected:
  WorkerTest() {
    engine_.pacer_.SetWaker([this](size_t i) { worker(i)->NoteRoom(); });
  }

  // A worker that, among `spread` threads taking work, may hold
  // `connections`: its slots are the fewer of these and the initial count.
  Engine::Worker* AddWorker(size_t spread, long connections) {
    auto w = std::make_unique<Engine::Worker>(&engine_, engine_.workers_.size(),
                                              spread, connections);
    engine_.spread_.store(spread);
    auto fake = std::make_unique<FakeMulti>();
    fakes_.push_back(fake.get());
    Error err = w->Setup(std::move(fake));
    EXPECT_TRUE(err.ok()) << err.text();
    engine_.workers_.push_back(std::move(w));
    return engine_.workers_.back().get();
  }
  FakeMulti& fake(const Engine::Worker* w) { return *fakes_.at(w->index()); }
  Engine::Worker* worker(size_t i) { return engine_.workers_.at(i).get(); }

  // Asks `w` for a GET of `url`, as a download's co_await does.
  void Get(Engine::Worker* w, std::string url) {
    auto req = std::make_unique<Engine::Request>(std::move(url), nullptr);
    req->SetWaiter(std::noop_coroutine());
    EXPECT_TRUE(w->Submit(req.get()));
    requests_.push_back(std::move(req));
  }

  void SetSpread(size_t spread, long share, long unclaimed) {
    engine_.budget_.share = share;
    engine_.unclaimed_.store(unclaimed);
    engine_.spread_.store(spread);
  }

  Engine engine_;
  std::vector<FakeMulti*> fakes_;
  // Made after the engine, so gone before its workers, whose handles they
  // give back.
  std::vector<std::unique_ptr<Engine::Request>> requests_;
};

namespace {

TEST_F(WorkerTest, SlotsAreNeverExceededAndFreedSlotsFillInOrder) {
  Engine::Worker* w = AddWorker(15, 16);
  ASSERT_EQ(w->slots(), 16);
  FakeMulti& m = fake(w);
  for (int i = 0; i < 40; ++i) Get(w, Url("host" + std::to_string(i), i));
  EXPECT_EQ(m.in_flight.size(), 16u);
  EXPECT_EQ(w->queued(), 24u);
  // Ends of one, several and every transfer in a turn.
  for (size_t ends : {1, 5, 16, 16, 16}) {
    for (size_t i = 0; i < std::min(ends, m.in_flight.size()); ++i) m.End(i);
    w->Turn();
    EXPECT_TRUE(m.in_flight.size() == 16 || (w->queued() == 0))
        << m.in_flight.size() << " in flight";
  }
  EXPECT_EQ(m.most, 16u);
  ASSERT_EQ(m.added.size(), 40u);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(m.added[i], Url("host" + std::to_string(i), i));
}

TEST_F(WorkerTest, HeldRequestsGoBeforeQueuedOnes) {
  Engine::Worker* w = AddWorker(15, 16);
  FakeMulti& m = fake(w);
  // A host takes kStartInFlight at first; the two beyond are held for its
  // room, taking no slot, and the others fill the slots.
  const int to_host = kStart + 2;
  for (int i = 0; i < to_host; ++i) Get(w, Url("held", i));
  for (int i = 0; i < 16 - kStart; ++i)
    Get(w, Url("other" + std::to_string(i), i));
  Get(w, Url("queued", 0));
  Get(w, Url("queued", 1));
  ASSERT_EQ(m.in_flight.size(), 16u);
  ASSERT_EQ(w->HeldCount(), 2);
  ASSERT_EQ(w->queued(), 2u);
  struct Step {
    const char* ends;  // the host of the transfer that ends
    std::string starts;
  } steps[] = {
      {"held", Url("held", to_host - 2)},  // the host's room and the slot
      {"other0", Url("queued", 0)},        // a slot, the host being full
      {"held", Url("held", to_host - 1)},  // before the one queued earlier
      {"other1", Url("queued", 1)},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.ends);
    size_t before = m.added.size();
    auto it =
        std::find_if(m.in_flight.begin(), m.in_flight.end(), [&](CURL* e) {
          return UrlOf(e).find(s.ends) == 7;  // "http://"
        });
    ASSERT_NE(it, m.in_flight.end());
    m.End(static_cast<size_t>(it - m.in_flight.begin()));
    w->Turn();
    ASSERT_EQ(m.added.size(), before + 1);
    EXPECT_EQ(m.added.back(), s.starts);
    EXPECT_EQ(m.in_flight.size(), 16u);
  }
}

TEST_F(WorkerTest, LinksStartOnlyWhileFewerWaitThanThereAreSlots) {
  struct Case {
    const char* name;
    bool one_host;  // every link's request to one host, mostly held there
    size_t ends;    // transfers that end before the second turn
    int run_first, run_then;
  } cases[] = {
      // 16 in flight and 16 queued.
      {"queued requests count", false, 4, 32, 36},
      // kStartInFlight in flight, the other 16 held for the host's room.
      {"held requests count", true, 0, 16 + kStart, 16 + kStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine::Worker* w = AddWorker(15, 16);
    FakeMulti& m = fake(w);
    int run = 0;
    for (int i = 0; i < 100; ++i) {
      std::string host = c.one_host ? "one" + std::to_string(w->index())
                                    : "link" + std::to_string(i);
      w->Post(
          [this, w, &run, host, i] {
            ++run;
            Get(w, Url(host, i));
          },
          true);
    }
    w->Turn();
    EXPECT_EQ(run, c.run_first);
    for (size_t i = 0; i < c.ends; ++i) m.End(i);
    w->Turn();
    EXPECT_EQ(run, c.run_then);
    EXPECT_LE(m.most, 16u);
  }
}

TEST_F(WorkerTest, WaitTimeoutIsTheSoonestOfItsSources) {
  struct Case {
    const char* name;
    long cap;      // the slots are 16 at most: above it they may grow
    int timer_ms;  // libcurl's timer, -1 for none
    int to_host;   // requests to one host, kStartInFlight at once
    int others;    // requests to hosts of their own
    int least, most;
  } cases[] = {
      {"nothing to wait for", 16, -1, 0, 0, -1, -1},
      {"libcurl's timer", 16, 50, 0, 0, 40, 50},
      {"requests queue and the slots may grow: the window's end", 64, -1, 0, 20,
       0, 10},
      {"requests queue at the cap: no window", 16, -1, 0, 20, -1, -1},
      {"a held request and a free slot: when it may go", 16, -1, 9, 0, 20, 100},
      {"a held request and no free slot", 16, -1, 9, 8, -1, -1},
      {"the soonest of all three", 64, 50, 9, 20, 0, 10},
      {"libcurl's timer before the held request", 16, 30, 9, 0, 20, 30},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine::Worker* w = AddWorker(15, c.cap);
    std::string tag = std::to_string(n++);
    for (int i = 0; i < c.to_host; ++i) Get(w, Url("one" + tag, i));
    for (int i = 0; i < c.others; ++i)
      Get(w, Url("own" + tag + "-" + std::to_string(i), i));
    auto now = Clock::now();
    if (c.timer_ms >= 0)
      fake(w).timer = now + std::chrono::milliseconds(c.timer_ms);
    int timeout = w->WaitTimeout(now);
    EXPECT_GE(timeout, c.least);
    EXPECT_LE(timeout, c.most);
  }
}

TEST_F(WorkerTest, RespreadDealsWaitingLinksInTurnKeepingTheirOrder) {
  // One thread takes work, two wait with none.
  Engine::Worker* first = AddWorker(1, 16);
  Engine::Worker* second = AddWorker(1, 0);
  Engine::Worker* third = AddWorker(1, 0);
  ASSERT_EQ(second->slots(), 0);
  std::vector<std::pair<size_t, int>> ran;  // the thread, the link
  size_t turn_of = 0;
  for (int i = 0; i < 42; ++i) {
    first->Post(
        [this, &ran, &turn_of, i] {
          ran.emplace_back(turn_of, i);
          Get(worker(turn_of), Url("link" + std::to_string(i), i));
        },
        true);
  }
  first->Turn();
  ASSERT_EQ(ran.size(), 32u) << "16 in flight and 16 queued";
  ran.clear();
  // The work spreads: the ten links waiting are dealt out from the first
  // thread on, each thread keeping them in order.
  SetSpread(3, 16, 32);
  for (Engine::Worker* w : {first, second, third}) {
    turn_of = w->index();
    w->Turn();
  }
  EXPECT_EQ(ran, (std::vector<std::pair<size_t, int>>{
                     {1, 33}, {1, 36}, {1, 39}, {2, 34}, {2, 37}, {2, 40}}));
  ran.clear();
  turn_of = 0;
  FakeMulti& m = fake(first);
  for (int i = 0; i < 16; ++i) m.End(i);
  first->Turn();
  EXPECT_EQ(ran, (std::vector<std::pair<size_t, int>>{
                     {0, 32}, {0, 35}, {0, 38}, {0, 41}}));
}

}  // namespace
}  // namespace quernfeld::http
