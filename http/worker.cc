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
  for (CURL* easy : pool_) curl_easy_cleanup(easy);
  for (CURL* easy : large_pool_) curl_easy_cleanup(easy);
  if (share_) curl_share_cleanup(share_);
}

Engine::Worker::Worker(Engine* engine, size_t index, size_t spread,
                       long connections)
    : engine_(engine),
      index_(index),
      spread_seen_(spread),
      held_(connections),
      target_(connections) {
  admission_.Respread(spread, false);
}

Error Engine::Worker::Setup(std::unique_ptr<Multi> multi) {
  multi_ = std::move(multi);
  SetCap(held_);
  window_start_ = std::chrono::steady_clock::now();

  share_ = curl_share_init();
  if (!share_) return Error::Msg("curl_share_init failed");
  if (CURLSHcode code = curl_share_setopt(share_, CURLSHOPT_SHARE,
                                          CURL_LOCK_DATA_SSL_SESSION);
      code != CURLSHE_OK) {
    return Error::Msg(std::string("curl_share_setopt: ") +
                      curl_share_strerror(code));
  }
  return Error();
}

void Engine::Worker::SetCap(long cap) {
  // 0 would mean no cap at all to libcurl; with no slots nothing runs.
  if (cap > 0) multi_->SetMaxConnections(cap);
  admission_.SetCap(cap);
}

void Engine::Worker::Rebalance() {
  if (held_ > target_) {
    long still = StillHeld(target_, held_, active_);
    if (still < held_) {
      engine_->GiveBack(held_ - still);
      held_ = still;
    }
  } else if (held_ < target_) {
    wants_.store(true);
    long got = engine_->TakeBack(target_ - held_);
    if (got > 0) {
      held_ += got;
      SetCap(held_);
    }
    if (held_ == target_) wants_.store(false);
  }
}

void Engine::Worker::Respread(size_t spread) {
  size_t before = std::exchange(spread_seen_, spread);
  admission_.Respread(
      spread, active_ > 0 || !requests_waiting_.empty() || HeldRequests() > 0);
  target_ = engine_->ShareFor(spread);
  // From now on libcurl opens no more than the new share for this thread.
  SetCap(std::min(held_, target_));
  Rebalance();
  // The links waiting here are dealt out in turn to every thread, this one
  // included, each keeping their order. A thread that took no work before
  // has only what others dealt it.
  if (index_ >= before) return;
  std::deque<std::function<void()>> kept;
  size_t turn = index_;
  for (auto& fn : links_waiting_) {
    size_t to = turn++ % spread;
    if (to == index_) {
      kept.push_back(std::move(fn));
    } else {
      engine_->workers_[to]->Post(std::move(fn), true);
    }
  }
  links_waiting_.swap(kept);
}

void Engine::Worker::Post(std::function<void()> fn, bool when_room) {
  bool was_empty;
  {
    MutexLock lock(&mu_);
    was_empty = posted_.empty() && links_posted_.empty();
    (when_room ? links_posted_ : posted_).push_back(std::move(fn));
  }
  if (was_empty) Wake();
}

void Engine::Worker::Run() {
  tls_worker = this;
  for (;;) Turn();
}

void Engine::Worker::Turn() {
  auto now = std::chrono::steady_clock::now();
  int ready = multi_->Wait(WaitTimeout(now));
  auto woke = std::chrono::steady_clock::now();
  window_idle_ += woke - now;
  EndWindowIfDue(woke);
  Dispatch(ready);
  Reap();
  // Here, with the ended transfers out and no new one in yet, a thread
  // above its share has the fewest transfers that may hold connections.
  if (held_ != target_) Rebalance();
  Admit();
  for (Request* req : done_) req->Resume();
  done_.clear();
  RunPosted();
}

int Engine::Worker::WaitTimeout(
    std::chrono::steady_clock::time_point now) const {
  std::optional<std::chrono::steady_clock::time_point> timer = multi_->Timer();
  int timeout = timer ? MillisUntil(*timer, now) : -1;
  auto wake_by = [&](std::chrono::steady_clock::time_point t) {
    int until = MillisUntil(t, now);
    timeout = timeout < 0 ? until : std::min(timeout, until);
  };
  // While requests queue, wake up at the end of each window to see
  // whether the thread idles enough to take more of them.
  // Held requests count as waiting too: once their host has room, a
  // full set of slots is what holds them.
  if (admission_.MayGrow(requests_waiting_.size() + HeldRequests()))
    wake_by(window_start_ + kGrowWindow);
  // A held request with a slot free wakes the thread when it may go.
  if (HeldRequests() > 0 && admission_.HasFreeSlot(active_))
    wake_by(NextPaced());
  if (!draining_.empty()) wake_by(draining_.front()->drain_until());
  return timeout;
}

void Engine::Worker::Dispatch(int ready) {
  for (int i = 0; i < ready; ++i) {
    if (!multi_->Act(i)) continue;
    // What libcurl read from this socket goes to the sinks before it
    // reads the next: with thousands of slow streams, one turn serves
    // hundreds of sockets, and their buffers would each hold storage
    // until the turn's end.
    FlushUndelivered(&refused_);
  }
  if (std::optional<std::chrono::steady_clock::time_point> timer =
          multi_->Timer();
      timer && std::chrono::steady_clock::now() >= *timer) {
    multi_->ActOnTimer();
    FlushUndelivered(&refused_);
  }
  if (!draining_.empty())
    CutStalledDrains(std::chrono::steady_clock::now(), &refused_);
}

void Engine::Worker::Reap() {
  // Resume the waiters only once libcurl is done with its messages: a
  // waiter may start or end other requests.
  CURLcode code = CURLE_OK;
  while (CURL* easy = multi_->NextDone(&code)) {
    Request* req = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &req);
    req->Finish(code);
    done_.push_back(req);
  }
  // A sink that refused a piece outside libcurl's callback ends its
  // transfer here, as a refusal from within the callback would have.
  for (Request* req : refused_) {
    if (req->finished()) continue;
    req->Finish(CURLE_OK);
    done_.push_back(req);
  }
  refused_.clear();
  // Their handles go back to the pool before the queued requests start,
  // which take them over instead of making new ones.
  for (Request* req : done_) {
    if (req->draining()) {
      req->StopDraining();
      // Mostly the first: small bodies end in the order their headers came.
      auto it = std::find(draining_.begin(), draining_.end(), req);
      if (it != draining_.end()) draining_.erase(it);
    }
    // One still in the middle of its body loses its connection here.
    multi_->Remove(req->easy());
    req->ReleaseHandle();
    --active_;
    engine_->pacer_.OnEnd(req->host(), req->TakeTicket());
  }
}

void Engine::Worker::Admit() {
  // Held requests came before those waiting for a slot. Those held for
  // their host's room ask again at once when another request to it ended
  // or its room grew, on this thread or another.
  if (room_.exchange(false, std::memory_order_acquire)) {
    auto woken = std::chrono::steady_clock::now();
    for (PacedHost& h : paced_) h.next = std::min(h.next, woken);
  }
  if (HeldRequests() > 0)
    ReleasePaced(std::chrono::steady_clock::now(), &done_);
  while (admission_.HasFreeSlot(active_) && !requests_waiting_.empty()) {
    Request* next = requests_waiting_.front();
    requests_waiting_.pop_front();
    if (!Start(next)) done_.push_back(next);
  }
}

void Engine::Worker::RunPosted() {
  {
    MutexLock lock(&mu_);
    batch_.swap(posted_);
    for (auto& fn : links_posted_) links_waiting_.push_back(std::move(fn));
    links_posted_.clear();
  }
  // Before the functions run: a request handed over by a thread that saw
  // the work spread must find this thread's share set for it, not the
  // one it had while it took no work. Whoever posted had read the new
  // spread before taking the lock that this thread took since, so the
  // load below reads it too.
  if (size_t spread = engine_->spread_.load(std::memory_order_relaxed);
      spread != spread_seen_) {
    Respread(spread);
  }
  for (auto& fn : batch_) fn();
  batch_.clear();
  AdmitWaitingLinks();
  TrimPool();
  if (window_fresh_) {
    window_began_full_ = !admission_.HasFreeSlot(Taken());
    window_fresh_ = false;
  }
}

void Engine::Worker::FlushUndelivered(std::vector<Request*>* refused) {
  // Nothing that has arrived waits for more to come, and the transfers
  // that ended are reported only after their last bytes.
  for (Request* req : undelivered_) {
    if (!req->FlushUndelivered()) refused->push_back(req);
  }
  undelivered_.clear();
}

void Engine::Worker::CutStalledDrains(std::chrono::steady_clock::time_point now,
                                      std::vector<Request*>* cut) {
  while (!draining_.empty() && draining_.front()->drain_until() <= now) {
    Request* req = draining_.front();
    draining_.pop_front();
    req->StopDraining();
    // Its result is the refusal it already has; the worker's loop ends it.
    if (!req->finished()) cut->push_back(req);
  }
}

void Engine::Worker::TrimPool() {
  while (pool_.size() > kSpareHandles) {
    curl_easy_cleanup(pool_.back());
    pool_.pop_back();
  }
}

void Engine::Worker::AdmitWaitingLinks() {
  while (!links_waiting_.empty() &&
         admission_.MayAdmitLink(requests_waiting_.size(), HeldRequests())) {
    std::function<void()> fn = std::move(links_waiting_.front());
    links_waiting_.pop_front();
    fn();
  }
}

void Engine::Worker::EndWindowIfDue(std::chrono::steady_clock::time_point now) {
  auto length = now - window_start_;
  if (length < kGrowWindow) return;
  // Requests held for their host count as waiting, and those held for
  // room there as taking the slots they would take: a host's start that
  // holds them leaves the slots short of full while the thread idles for
  // its first answers, and once the host opens, slots that never grew
  // would hold them back, a window at a time. Those a pace holds do not:
  // its refusals at random would grow the slots, and the links they let
  // in, for nothing.
  admission_.EndWindow({length, window_idle_, window_answers_, Taken(),
                        requests_waiting_.size() + HeldRequests(),
                        window_began_full_});
  window_start_ = now;
  window_fresh_ = true;
  window_idle_ = {};
  window_answers_ = 0;
}

bool Engine::Worker::Start(Request* req) {
  HostPacer& pacer = engine_->pacer_;
  const std::string& host = req->host();
  auto it =
      std::find_if(paced_.begin(), paced_.end(),
                   [&host](const PacedHost& h) { return h.host == host; });
  // Behind those of its host that wait already, in the order they came.
  if (it != paced_.end() && !it->requests.empty()) {
    Hold(&*it, req);
    return true;
  }
  auto now = std::chrono::steady_clock::now();
  auto next = pacer.Admit(host, now, index_, req->ticket());
  if (next > now) {
    if (it == paced_.end())
      it = paced_.insert(paced_.end(), PacedHost{host, {}, {}});
    it->next = std::min(next, now + kRecheck);
    it->for_room = next == std::chrono::steady_clock::time_point::max();
    Hold(&*it, req);
    return true;
  }
  return Launch(req);
}

long Engine::Worker::Taken() const {
  long taken = active_;
  for (const PacedHost& h : paced_)
    if (h.for_room) taken += static_cast<long>(h.requests.size());
  return taken;
}

void Engine::Worker::Hold(PacedHost* host, Request* req) {
  host->requests.push_back(req);
  held_count_.fetch_add(1, std::memory_order_relaxed);
}

Engine::Request* Engine::Worker::Unhold(PacedHost* host) {
  Request* req = host->requests.front();
  host->requests.pop_front();
  held_count_.fetch_sub(1, std::memory_order_relaxed);
  return req;
}

void Engine::Worker::ReleasePaced(std::chrono::steady_clock::time_point now,
                                  std::vector<Request*>* failed) {
  HostPacer& pacer = engine_->pacer_;
  for (PacedHost& h : paced_) {
    while (!h.requests.empty() && h.next <= now &&
           admission_.HasFreeSlot(active_)) {
      auto next =
          pacer.Admit(h.host, now, index_, h.requests.front()->ticket());
      if (next > now) {
        h.next = std::min(next, now + kRecheck);
        h.for_room = next == std::chrono::steady_clock::time_point::max();
        break;
      }
      Request* req = Unhold(&h);
      if (!Launch(req)) failed->push_back(req);
    }
  }
  std::erase_if(paced_, [](const PacedHost& h) { return h.requests.empty(); });
}

std::chrono::steady_clock::time_point Engine::Worker::NextPaced() const {
  auto next = std::chrono::steady_clock::time_point::max();
  for (const PacedHost& h : paced_) {
    if (!h.requests.empty()) next = std::min(next, h.next);
  }
  return next;
}

bool Engine::Worker::Launch(Request* req) {
  if (Error err = req->Setup(this); !err.ok()) {
    req->Fail(std::move(err));
    engine_->pacer_.OnEnd(req->host(), req->TakeTicket());
    return false;
  }
  CURLMcode code = multi_->Add(req->easy());
  if (code != CURLM_OK) {
    req->Fail(GetError(req->url(), curl_multi_strerror(code)));
    engine_->pacer_.OnEnd(req->host(), req->TakeTicket());
    return false;
  }
  ++active_;
  return true;
}

CURL* Engine::Worker::Acquire(size_t* read_size, bool* fresh) {
  bool large = large_readers_ < kLargeReaders;
  *read_size = large ? kLargePieceSize : kPieceSize;
  std::vector<CURL*>& from = large ? large_pool_ : pool_;
  CURL* easy = nullptr;
  *fresh = from.empty();
  if (*fresh) {
    easy = curl_easy_init();
  } else {
    easy = from.back();
    from.pop_back();
  }
  if (easy && large) ++large_readers_;
  return easy;
}

void Engine::Worker::Release(CURL* easy, size_t read_size, bool reusable) {
  // A pooled handle keeps its options: they are the same for every
  // request of its pool but for those that Request::Setup sets each time,
  // and setting them all again after curl_easy_reset showed in profiles of
  // many small downloads.
  bool large = read_size == kLargePieceSize;
  if (large) --large_readers_;
  std::vector<CURL*>& to = large ? large_pool_ : pool_;
  size_t keep = large ? kLargeReaders : static_cast<size_t>(admission_.slots());
  if (reusable && to.size() < keep) {
    to.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

}  // namespace quernfeld::http
