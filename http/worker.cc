// One engine thread's loop over its sockets and libcurl (multi.h), the
// closures posted to it, its slots and the requests waiting for one, and
// its share of the connections. Run by that thread alone, except Post and
// Wake, which any thread may call.
#include "http/worker.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include "http/budget.h"

namespace quernfeld::http {

constinit thread_local Engine::Worker* tls_worker = nullptr;

namespace {

// How long a thread waits at most before it asks again whether a held
// request may go: a host's pace can let requests go sooner than it said,
// once the host counts as refusing every request.
constexpr std::chrono::milliseconds kRecheck{100};

// The handles a thread keeps from one turn to the next. A request that
// ends hands its handle to the one that its download, or a waiting link,
// starts in the same turn, so the pool needs few more. Kept as many as the
// slots, the handles of a list's first thousands of slow streams, each
// with what libcurl hangs on it, stayed to the end of the run for the few
// links left after them.
constexpr size_t kSpareHandles = 32;

// Milliseconds from `now` to `t`, rounded up, as epoll_wait takes them: 0
// when `t` has passed.
int MillisUntil(std::chrono::steady_clock::time_point t,
                std::chrono::steady_clock::time_point now) {
  long left = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::clamp<long>(left, 0, INT_MAX));
}

}  // namespace

Engine::Worker::~Worker() {
  for (CURL* easy : pool) curl_easy_cleanup(easy);
  for (CURL* easy : large_pool) curl_easy_cleanup(easy);
  if (share) curl_share_cleanup(share);
}

Error Engine::Worker::Setup(std::unique_ptr<Multi> m) {
  multi = std::move(m);
  SetCap(held);
  window_start = std::chrono::steady_clock::now();

  share = curl_share_init();
  if (!share) return Error::Msg("curl_share_init failed");
  if (CURLSHcode code =
          curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      code != CURLSHE_OK) {
    return Error::Msg(std::string("curl_share_setopt: ") +
                      curl_share_strerror(code));
  }
  return Error();
}

void Engine::Worker::SetCap(long cap) {
  // 0 would mean no cap at all to libcurl; with no slots nothing runs.
  if (cap > 0) multi->SetMaxConnections(cap);
  admission.SetCap(cap);
}

void Engine::Worker::Rebalance() {
  if (held > target) {
    long still = StillHeld(target, held, active);
    if (still < held) {
      engine->GiveBack(held - still);
      held = still;
    }
  } else if (held < target) {
    wants.store(true);
    long got = engine->TakeBack(target - held);
    if (got > 0) {
      held += got;
      SetCap(held);
    }
    if (held == target) wants.store(false);
  }
}

void Engine::Worker::Respread(size_t spread) {
  size_t before = std::exchange(spread_seen, spread);
  admission.Respread(
      spread, active > 0 || !requests_waiting.empty() || paced_count > 0);
  target = engine->ShareFor(spread);
  // From now on libcurl opens no more than the new share for this thread.
  SetCap(std::min(held, target));
  Rebalance();
  // The links waiting here are dealt out in turn to every thread, this one
  // included, each keeping their order. A thread that took no work before
  // has only what others dealt it.
  if (index >= before) return;
  std::deque<std::function<void()>> kept;
  size_t turn = index;
  for (auto& fn : links_waiting) {
    size_t to = turn++ % spread;
    if (to == index) {
      kept.push_back(std::move(fn));
    } else {
      engine->workers_[to]->Post(std::move(fn), true);
    }
  }
  links_waiting.swap(kept);
}

void Engine::Worker::Wake() { multi->Wake(); }

void Engine::Worker::Post(std::function<void()> fn, bool when_room) {
  bool was_empty;
  {
    MutexLock lock(&mu);
    was_empty = posted.empty() && links_posted.empty();
    (when_room ? links_posted : posted).push_back(std::move(fn));
  }
  if (was_empty) Wake();
}

void Engine::Worker::Run() {
  tls_worker = this;
  for (;;) Turn();
}

void Engine::Worker::Turn() {
  auto now = std::chrono::steady_clock::now();
  int ready = multi->Wait(WaitTimeout(now));
  auto woke = std::chrono::steady_clock::now();
  window_idle += woke - now;
  EndWindowIfDue(woke);
  Dispatch(ready);
  Reap();
  // Here, with the ended transfers out and no new one in yet, a thread
  // above its share has the fewest transfers that may hold connections.
  if (held != target) Rebalance();
  Admit();
  for (Request* req : done_) req->waiter.resume();
  done_.clear();
  RunPosted();
}

int Engine::Worker::WaitTimeout(
    std::chrono::steady_clock::time_point now) const {
  std::optional<std::chrono::steady_clock::time_point> timer = multi->Timer();
  int timeout = timer ? MillisUntil(*timer, now) : -1;
  auto wake_by = [&](std::chrono::steady_clock::time_point t) {
    int until = MillisUntil(t, now);
    timeout = timeout < 0 ? until : std::min(timeout, until);
  };
  // While requests queue, wake up at the end of each window to see
  // whether the thread idles enough to take more of them.
  // Held requests count as waiting too: once their host has room, a
  // full set of slots is what holds them.
  if (admission.MayGrow(requests_waiting.size() + paced_count))
    wake_by(window_start + kGrowWindow);
  // A held request with a slot free wakes the thread when it may go.
  if (paced_count > 0 && admission.HasFreeSlot(active)) wake_by(NextPaced());
  if (!draining.empty()) wake_by(draining.front()->drain_until);
  return timeout;
}

void Engine::Worker::Dispatch(int ready) {
  for (int i = 0; i < ready; ++i) {
    if (!multi->Act(i)) continue;
    // What libcurl read from this socket goes to the sinks before it
    // reads the next: with thousands of slow streams, one turn serves
    // hundreds of sockets, and their buffers would each hold storage
    // until the turn's end.
    FlushUndelivered(&refused_);
  }
  if (std::optional<std::chrono::steady_clock::time_point> timer =
          multi->Timer();
      timer && std::chrono::steady_clock::now() >= *timer) {
    multi->ActOnTimer();
    FlushUndelivered(&refused_);
  }
  if (!draining.empty())
    CutStalledDrains(std::chrono::steady_clock::now(), &refused_);
}

void Engine::Worker::Reap() {
  // Resume the waiters only once libcurl is done with its messages: a
  // waiter may start or end other requests.
  CURLcode code = CURLE_OK;
  while (CURL* easy = multi->NextDone(&code)) {
    Request* req = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &req);
    req->Finish(code);
    req->finished = true;
    done_.push_back(req);
  }
  // A sink that refused a piece outside libcurl's callback ends its
  // transfer here, as a refusal from within the callback would have.
  for (Request* req : refused_) {
    if (req->finished) continue;
    req->Finish(CURLE_OK);
    req->finished = true;
    done_.push_back(req);
  }
  refused_.clear();
  // Their handles go back to the pool before the queued requests start,
  // which take them over instead of making new ones.
  for (Request* req : done_) {
    if (req->draining) {
      req->draining = false;
      // Mostly the first: small bodies end in the order their headers came.
      auto it = std::find(draining.begin(), draining.end(), req);
      if (it != draining.end()) draining.erase(it);
    }
    // One still in the middle of its body loses its connection here.
    multi->Remove(req->easy);
    Release(std::exchange(req->easy, nullptr), req->read_size);
    --active;
    engine->pacer_.OnEnd(req->host, std::exchange(req->ticket, {}));
  }
}

void Engine::Worker::Admit() {
  // Held requests came before those waiting for a slot. Those held for
  // their host's room ask again at once when another request to it ended
  // or its room grew, on this thread or another.
  if (room.exchange(false, std::memory_order_acquire)) {
    auto woken = std::chrono::steady_clock::now();
    for (PacedHost& h : paced) h.next = std::min(h.next, woken);
  }
  if (paced_count > 0) ReleasePaced(std::chrono::steady_clock::now(), &done_);
  while (admission.HasFreeSlot(active) && !requests_waiting.empty()) {
    Request* next = requests_waiting.front();
    requests_waiting.pop_front();
    if (!Start(next)) done_.push_back(next);
  }
}

void Engine::Worker::RunPosted() {
  {
    MutexLock lock(&mu);
    batch_.swap(posted);
    for (auto& fn : links_posted) links_waiting.push_back(std::move(fn));
    links_posted.clear();
  }
  // Before the functions run: a request handed over by a thread that saw
  // the work spread must find this thread's share set for it, not the
  // one it had while it took no work. Whoever posted had read the new
  // spread before taking the lock that this thread took since, so the
  // load below reads it too.
  if (size_t spread = engine->spread_.load(std::memory_order_relaxed);
      spread != spread_seen) {
    Respread(spread);
  }
  for (auto& fn : batch_) fn();
  batch_.clear();
  AdmitWaitingLinks();
  TrimPool();
  if (window_fresh) {
    window_began_full = !admission.HasFreeSlot(Taken());
    window_fresh = false;
  }
}

void Engine::Worker::FlushUndelivered(std::vector<Request*>* refused) {
  // Nothing that has arrived waits for more to come, and the transfers
  // that ended are reported only after their last bytes.
  for (Request* req : undelivered) {
    req->in_undelivered = false;
    if (!req->body || req->body->empty() || req->sink_stage != Result::kDone) {
      continue;
    }
    if (!req->Flush()) refused->push_back(req);
  }
  undelivered.clear();
}

void Engine::Worker::CutStalledDrains(std::chrono::steady_clock::time_point now,
                                      std::vector<Request*>* cut) {
  while (!draining.empty() && draining.front()->drain_until <= now) {
    Request* req = draining.front();
    draining.pop_front();
    req->draining = false;
    // Its result is the refusal it already has; the worker's loop ends it.
    if (!req->finished) cut->push_back(req);
  }
}

void Engine::Worker::TrimPool() {
  while (pool.size() > kSpareHandles) {
    curl_easy_cleanup(pool.back());
    pool.pop_back();
  }
}

void Engine::Worker::AdmitWaitingLinks() {
  while (!links_waiting.empty() &&
         admission.MayAdmitLink(requests_waiting.size(), paced_count)) {
    std::function<void()> fn = std::move(links_waiting.front());
    links_waiting.pop_front();
    fn();
  }
}

void Engine::Worker::EndWindowIfDue(std::chrono::steady_clock::time_point now) {
  auto length = now - window_start;
  if (length < kGrowWindow) return;
  // Requests held for their host count as waiting, and those held for
  // room there as taking the slots they would take: a host's start that
  // holds them leaves the slots short of full while the thread idles for
  // its first answers, and once the host opens, slots that never grew
  // would hold them back, a window at a time. Those a pace holds do not:
  // its refusals at random would grow the slots, and the links they let
  // in, for nothing.
  admission.EndWindow({length, window_idle, window_answers, Taken(),
                       requests_waiting.size() + paced_count,
                       window_began_full});
  window_start = now;
  window_fresh = true;
  window_idle = {};
  window_answers = 0;
}

bool Engine::Worker::Start(Request* req) {
  HostPacer& pacer = engine->pacer_;
  if (req->host.empty()) req->host = HostOf(req->url);
  auto it = std::find_if(paced.begin(), paced.end(), [req](const PacedHost& h) {
    return h.host == req->host;
  });
  // Behind those of its host that wait already, in the order they came.
  if (it != paced.end() && !it->requests.empty()) {
    Hold(&*it, req);
    return true;
  }
  auto now = std::chrono::steady_clock::now();
  auto next = pacer.Admit(req->host, now, index, &req->ticket);
  if (next > now) {
    if (it == paced.end())
      it = paced.insert(paced.end(), PacedHost{req->host, {}, {}});
    it->next = std::min(next, now + kRecheck);
    it->for_room = next == std::chrono::steady_clock::time_point::max();
    Hold(&*it, req);
    return true;
  }
  return Launch(req);
}

long Engine::Worker::Taken() const {
  long taken = active;
  for (const PacedHost& h : paced)
    if (h.for_room) taken += static_cast<long>(h.requests.size());
  return taken;
}

void Engine::Worker::Hold(PacedHost* host, Request* req) {
  host->requests.push_back(req);
  ++paced_count;
  engine->requests_held_.fetch_add(1, std::memory_order_relaxed);
}

void Engine::Worker::ReleasePaced(std::chrono::steady_clock::time_point now,
                                  std::vector<Request*>* failed) {
  HostPacer& pacer = engine->pacer_;
  for (PacedHost& h : paced) {
    while (!h.requests.empty() && h.next <= now &&
           admission.HasFreeSlot(active)) {
      Request* req = h.requests.front();
      auto next = pacer.Admit(h.host, now, index, &req->ticket);
      if (next > now) {
        h.next = std::min(next, now + kRecheck);
        h.for_room = next == std::chrono::steady_clock::time_point::max();
        break;
      }
      h.requests.pop_front();
      --paced_count;
      engine->requests_held_.fetch_sub(1, std::memory_order_relaxed);
      if (!Launch(req)) failed->push_back(req);
    }
  }
  std::erase_if(paced, [](const PacedHost& h) { return h.requests.empty(); });
}

std::chrono::steady_clock::time_point Engine::Worker::NextPaced() const {
  auto next = std::chrono::steady_clock::time_point::max();
  for (const PacedHost& h : paced) {
    if (!h.requests.empty()) next = std::min(next, h.next);
  }
  return next;
}

bool Engine::Worker::Launch(Request* req) {
  req->worker = this;
  req->sent_at = std::chrono::steady_clock::now();
  if (Error err = req->Setup(); !err.ok()) {
    req->result = Result{Result::kNoAnswer, std::move(err)};
    engine->pacer_.OnEnd(req->host, std::exchange(req->ticket, {}));
    return false;
  }
  CURLMcode code = multi->Add(req->easy);
  if (code != CURLM_OK) {
    req->result = Result{Result::kNoAnswer,
                         GetError(req->url, curl_multi_strerror(code))};
    engine->pacer_.OnEnd(req->host, std::exchange(req->ticket, {}));
    return false;
  }
  ++active;
  return true;
}

}  // namespace quernfeld::http
