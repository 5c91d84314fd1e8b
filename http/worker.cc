// One engine thread's loop: epoll and libcurl's multi interface, the
// closures posted to it, its slots and the requests waiting for one, and
// its share of the connections. Run by that thread alone, except Post and
// Wake, which any thread may call.
#include "http/worker.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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

// libcurl keeps a pointer per socket for us; a non-null one marks a socket
// already in the epoll set, so that a change is one epoll_ctl, not a failed
// MOD and then an ADD.
int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void* socketp) {
  auto* w = static_cast<Engine::Worker*>(userp);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(w->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);  // may be closed
    return 0;
  }
  epoll_event ev{};
  ev.data.fd = fd;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
  // A descriptor closed without a REMOVE and opened again may be known to
  // one side only: the other operation then does it.
  if (socketp != nullptr) {
    if (epoll_ctl(w->epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
      epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  } else {
    if (epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
      epoll_ctl(w->epoll_fd, EPOLL_CTL_MOD, fd, &ev);
    curl_multi_assign(w->multi, fd, w);
  }
  return 0;
}

}  // namespace

Error Engine::Worker::Setup(long idle_connections) {
  multi = curl_multi_init();
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!multi) return Error::Msg("curl_multi_init failed");
  if (epoll_fd < 0) return Error::Errno("epoll_create1", "", errno);
  if (wake_fd < 0) return Error::Errno("eventfd", "", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    return Error::Errno("epoll_ctl", "", errno);
  }
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(
      multi, CURLMOPT_TIMERFUNCTION,
      +[](CURLM*, long timeout_ms, void* userp) -> int {
        auto* w = static_cast<Worker*>(userp);
        w->timer_armed = timeout_ms >= 0;
        w->deadline = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(timeout_ms);
        return 0;
      });
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  // No more idle connections than the thread's share once the work has
  // spread, even while the cap is higher: then a first thread's connections
  // beyond that share are those its transfers use, and they go as the
  // transfers end (StillHeld). Were they kept, as many as the cap, a first
  // thread that had many in use before the spread and little work after
  // would hold them for good, and the other threads could not have their
  // shares. So a first thread keeps idle only a part of what it may open.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, idle_connections);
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
  if (cap > 0) curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, cap);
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

void Engine::Worker::Wake() {
  uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can fail here.
  [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
}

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
  Worker& s = *this;
  std::vector<epoll_event> events(1024);
  std::vector<std::function<void()>> batch;
  // Requests whose transfers ended in this turn, and those whose sink
  // refused a piece outside of libcurl's callbacks, which end here.
  std::vector<Request*> done;
  std::vector<Request*> refused;
  int running = 0;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    int timeout = s.timer_armed ? MillisUntil(s.deadline, now) : -1;
    auto wake_by = [&](std::chrono::steady_clock::time_point t) {
      int until = MillisUntil(t, now);
      timeout = timeout < 0 ? until : std::min(timeout, until);
    };
    // While requests queue, wake up at the end of each window to see
    // whether the thread idles enough to take more of them.
    // Held requests count as waiting too: once their host has room, a
    // full set of slots is what holds them.
    if (s.admission.MayGrow(s.requests_waiting.size() + s.paced_count))
      wake_by(s.window_start + kGrowWindow);
    // A held request with a slot free wakes the thread when it may go.
    if (s.paced_count > 0 && s.active < s.admission.slots())
      wake_by(s.NextPaced());
    if (!s.draining.empty()) wake_by(s.draining.front()->drain_until);
    int n = epoll_wait(s.epoll_fd, events.data(),
                       static_cast<int>(events.size()), timeout);
    auto woke = std::chrono::steady_clock::now();
    s.window_idle += woke - now;
    s.EndWindowIfDue(woke);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == s.wake_fd) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = read(s.wake_fd, &count, sizeof count);
        continue;
      }
      int flags = 0;
      if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(s.multi, fd, flags, &running);
      // What libcurl read from this socket goes to the sinks before it
      // reads the next: with thousands of slow streams, one turn serves
      // hundreds of sockets, and their buffers would each hold storage
      // until the turn's end.
      s.FlushUndelivered(&refused);
    }
    if (s.timer_armed && std::chrono::steady_clock::now() >= s.deadline) {
      s.timer_armed = false;  // the callback may arm it again
      curl_multi_socket_action(s.multi, CURL_SOCKET_TIMEOUT, 0, &running);
      s.FlushUndelivered(&refused);
    }

    if (!s.draining.empty())
      s.CutStalledDrains(std::chrono::steady_clock::now(), &refused);

    // Resume the waiters only once libcurl is done with its messages: a
    // waiter may start or end other requests.
    CURLMsg* msg;
    int left;
    while ((msg = curl_multi_info_read(s.multi, &left)) != nullptr) {
      if (msg->msg != CURLMSG_DONE) continue;
      Request* req = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &req);
      req->Finish(msg->data.result);
      req->finished = true;
      done.push_back(req);
    }
    // A sink that refused a piece outside libcurl's callback ends its
    // transfer here, as a refusal from within the callback would have.
    for (Request* req : refused) {
      if (req->finished) continue;
      req->Finish(CURLE_OK);
      req->finished = true;
      done.push_back(req);
    }
    refused.clear();
    // Their handles go back to the pool before the queued requests start,
    // which take them over instead of making new ones.
    for (Request* req : done) {
      if (req->draining) {
        req->draining = false;
        // Mostly the first: small bodies end in the order their headers came.
        auto it = std::find(s.draining.begin(), s.draining.end(), req);
        if (it != s.draining.end()) s.draining.erase(it);
      }
      // One still in the middle of its body loses its connection here.
      curl_multi_remove_handle(s.multi, req->easy);
      s.Release(std::exchange(req->easy, nullptr), req->read_size);
      --s.active;
      s.engine->pacer_.OnEnd(req->host, std::exchange(req->ticket, {}));
    }
    // Here, with the ended transfers out and no new one in yet, a thread
    // above its share has the fewest transfers that may hold connections.
    if (s.held != s.target) s.Rebalance();
    // Held requests came before those waiting for a slot. Those held for
    // their host's room ask again at once when another request to it ended
    // or its room grew, on this thread or another.
    if (s.room.exchange(false, std::memory_order_acquire)) {
      auto woken = std::chrono::steady_clock::now();
      for (PacedHost& h : s.paced) h.next = std::min(h.next, woken);
    }
    if (s.paced_count > 0)
      s.ReleasePaced(std::chrono::steady_clock::now(), &done);
    while (s.active < s.admission.slots() && !s.requests_waiting.empty()) {
      Request* next = s.requests_waiting.front();
      s.requests_waiting.pop_front();
      if (!s.Start(next)) done.push_back(next);
    }
    for (Request* req : done) req->waiter.resume();
    done.clear();

    {
      MutexLock lock(&s.mu);
      batch.swap(s.posted);
      for (auto& fn : s.links_posted) s.links_waiting.push_back(std::move(fn));
      s.links_posted.clear();
    }
    // Before the functions run: a request handed over by a thread that saw
    // the work spread must find this thread's share set for it, not the
    // one it had while it took no work. Whoever posted had read the new
    // spread before taking the lock that this thread took since, so the
    // load below reads it too.
    if (size_t spread = s.engine->spread_.load(std::memory_order_relaxed);
        spread != s.spread_seen) {
      s.Respread(spread);
    }
    for (auto& fn : batch) fn();
    batch.clear();
    s.AdmitWaitingLinks();
    s.TrimPool();
    if (s.window_fresh) {
      s.window_began_full = s.Taken() >= s.admission.slots();
      s.window_fresh = false;
    }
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
  // Each started function is a download that asks for one request at a
  // time; with as many waiting as there are slots, a slot that frees has a
  // request to take at once, and the window sees requests queue.
  while (!links_waiting.empty() && requests_waiting.size() + paced_count <
                                       static_cast<size_t>(admission.slots())) {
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
    while (!h.requests.empty() && h.next <= now && active < admission.slots()) {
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
  CURLMcode code = curl_multi_add_handle(multi, req->easy);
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
