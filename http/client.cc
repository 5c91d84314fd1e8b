#include "http/client.h"

#include <curl/curl.h>
#include <errno.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "http/body_buffer.h"
#include "http/budget.h"
#include "http/trust_store.h"
#include "task/thread.h"
#include "util/no_destructor.h"

namespace quernfeld::http {
namespace {

constexpr long kMaxRedirects =
    9;  // ten requests in a chain, the first included
// libcurl's read buffer: kPieceSize for most requests, kLargePieceSize for
// at most kLargeReaders of each worker's requests at a time. A stream that
// has its thread to itself spends a third less time in reading and writing
// with the larger reads; thousands in flight would hold too much memory.
constexpr size_t kPieceSize = 32768;
constexpr size_t kLargePieceSize = 262144;
constexpr int kLargeReaders = 2;
static_assert(kPieceSize % kBodyAlign == 0 &&
              kLargePieceSize % kBodyAlign == 0);

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// The error of a request: "Get "URL": cause", naming the request and why.
Error GetError(std::string_view url, std::string_view cause) {
  std::string text = "Get \"";
  text.append(url).append("\": ").append(cause);
  return Error::Msg(std::move(text));
}

std::string_view StripLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// `v` without spaces and tabs at either end.
std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

std::string_view HeaderValue(std::string_view line) {
  return TrimBlanks(StripLineEnd(line.substr(line.find(':') + 1)));
}

}  // namespace

struct Engine::Request {
  ~Request();

  std::string url;
  BodySink* sink = nullptr;
  Worker* worker = nullptr;       // the engine thread that runs it
  CURL* easy = nullptr;           // borrowed from the worker's pool
  size_t read_size = kPieceSize;  // libcurl's read buffer for it
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The header block being read; with redirects and interim answers there
  // are several, and only the final one is handed to the sink.
  Response block;
  bool block_has_location = false;
  bool block_chunked = false;
  // What is wrong with the block's Content-Length, if anything.
  std::string block_bad_length;
  bool answered = false;

  // An error of the sink ends the transfer; this says at which stage.
  Result::Stage sink_stage = Result::kDone;
  Error sink_error;

  bool finished = false;  // libcurl has reported the transfer done

  // Body bytes that libcurl has handed over and the sink has not had yet
  // (body_buffer.h); made with the body's first bytes, freed once the
  // transfer ends.
  std::optional<BodyBuffer> body;
  bool pending = false;  // in the worker's `pending`

  std::coroutine_handle<> waiter;
  Result result;

  Error Setup();
  void Finish(CURLcode code);
  Error RequestError(CURLcode code);
  // Hands `piece` to the sink; false, with the error kept, when the sink
  // refuses it.
  bool Deliver(std::string_view piece);
  // Hands what the buffer holds to the sink; false when the sink refuses it.
  bool Flush();
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
};

// One engine thread: its multi handle, epoll set and queue of closures.
struct Engine::Worker {
  CURLM* multi = nullptr;
  int epoll_fd = -1;
  int wake_fd = -1;
  bool timer_armed = false;
  std::chrono::steady_clock::time_point deadline;

  std::mutex mu;
  std::vector<std::function<void()>> posted;           // guarded by mu
  std::vector<std::function<void()>> deferred_posted;  // guarded by mu
  // PostWhenRoom's functions, in order, run as room comes (StartDeferred).
  std::deque<std::function<void()>> deferred;

  // Requests in the multi handle, at most `slots`; the others wait in
  // `queued`, in the order they came, outside libcurl, whose own queue of
  // pending transfers costs time for every transfer in it. `slots` starts
  // small and grows towards `max_slots`, the connections libcurl may open
  // for the thread, while requests queue and the thread sits idle (Grow).
  long slots = 0;
  long max_slots = 0;
  long initial_slots = 0;
  long active = 0;
  std::deque<Request*> queued;
  // Time spent in epoll_wait since `window_start`, the answers whose
  // status lines came in that time, and the answers per window of late,
  // each window counting half as much as the one after it; for Grow.
  std::chrono::steady_clock::time_point window_start;
  std::chrono::steady_clock::duration idle{};
  long answers = 0;
  double recent_answers = 0;

  // TLS sessions of the thread's requests, so that a new connection to a
  // host resumes the session of an earlier one instead of a full handshake.
  // Only this thread uses it, so it needs no lock functions.
  CURLSH* share = nullptr;

  // Requests with body bytes in their buffers, handed to their sinks once
  // libcurl returns: nothing that has arrived waits for more to come.
  std::vector<Request*> pending;
  // Requests whose sink refused a piece outside of their own callback; their
  // transfers are ended once libcurl returns.
  std::vector<Request*> refused;

  // Easy handles of finished requests, kept for the next ones: making and
  // freeing one per request showed in profiles of many small downloads. A
  // handle keeps the read buffer size it was made with, so those with large
  // buffers have a pool of their own.
  std::vector<CURL*> pool;
  std::vector<CURL*> large_pool;
  int large_readers = 0;  // requests that hold a large read buffer

  // The connections this thread may have open, active or idle, counted
  // against the engine's budget: the others are the engine's `unclaimed_`
  // or other threads'. `target` is its share for the spread it has seen.
  // When the work spreads, the first threads' shares shrink, yet their
  // connections stay open until libcurl closes them, so a thread above its
  // target gives connections back only as StillHeld (budget.h) lets it,
  // and one below takes them as they come back, woken when it `wants`.
  long held = 0;
  long target = 0;
  std::atomic<bool> wants{false};

  Error Setup(long idle_connections);
  // Lets libcurl open `cap` connections at most, and the thread run as many
  // requests; a cap of 0 runs none.
  void SetCap(long cap);
  // Gives back or takes connections towards `target`.
  void Rebalance();
  void Wake();
  // Multiplies `slots` by kGrowth, up to `max_slots`, when requests have
  // been waiting for one through a window in which the thread was mostly
  // idle and answers had gone quiet.
  void Grow(std::chrono::steady_clock::time_point now);
  // Hands `req` to libcurl; false, with its result set, when that fails.
  bool Start(Request* req);
  // Start(req) when a slot is free; otherwise queues it, which is true too.
  bool Take(Request* req);
  // An easy handle with a read buffer of `*read_size`, which is set;
  // `*fresh` says whether it is new, without the options every request has.
  CURL* Acquire(size_t* read_size, bool* fresh);
  void Release(CURL* easy, size_t read_size, bool reusable = true);
  void Post(std::function<void()> fn, bool when_room = false);
  // Runs deferred functions while fewer requests wait than there are slots.
  void StartDeferred();
  // Takes the share of one thread of `spread` and deals the waiting
  // functions out to them.
  void Respread(size_t spread);
  Engine* engine = nullptr;
  size_t index = 0;        // in the engine's workers_
  size_t spread_seen = 1;  // the engine's spread_ that slots were set for
  void Run();
};

namespace {
Engine* g_engine = nullptr;
// Whether TLS connections verify against the store of trust_store.h; set
// by Init.
bool g_shared_trust_store = false;
// The worker whose thread this is; null on other threads.
thread_local Engine::Worker* tls_worker = nullptr;

// Requests the engine starts with in flight, shared among its threads (at
// least kMinInitialSlots each); a thread's further requests wait in its
// queue for a slot. Where the network is fast, more connections to one proxy
// or host cost more than they bring: for every new request libcurl walks the
// host's connections to find one to reuse, every connection set up costs
// both ends a handshake, and each holds its buffers. With 10,000 small
// downloads on 2 CPUs over loopback, 64 per thread took 1.7 s where 256 took
// 2.2 s; on 15 CPUs, 64 per thread took 0.37 s and 114 MiB where 16 took
// 0.32 s and 52 MiB. A few dozen at once already keep the CPUs busy.
//
// Where each request waits on a long round trip or a paced stream, the
// thread has nothing to do with so few, and the list would take one
// stream's time for every few dozen of it. So the slots grow kGrowth times at
// the end of a window of kGrowWindow in which requests queued while the thread
// spent more than kIdleShare of it waiting in epoll_wait, up to the thread's
// share of the descriptors. A busy thread never grows; an idle one reaches
// thousands within a few windows, well within one round trip of a distant
// service.
//
// A thread also idles when the service cannot keep up with it, and there
// more slots only lengthen the service's queue: on 15 CPUs against a local
// server with two processes, 10,000 small downloads took 0.58 s instead of
// 0.39 s, and 511 MiB instead of 146, when every idle window grew. What
// tells the two apart is whether answers keep coming: a busy service
// answers some of the thread's requests every few milliseconds, while
// across a long round trip, or with every slot on a paced stream, no new
// answer begins for a window or more. So a window grows only if no status
// line came in it and the thread has had fewer than kQuietAnswers a window
// of late. Silence in one window alone was not enough: against a busy TLS
// server on 15 CPUs a thread now and then saw a window without an answer,
// and one run in six took twice the CPU. A thread that had a few answers a
// window and then none grows after four silent windows, 40 ms; one that
// has had none yet grows at each window, and grows four times so that on
// 2 busy CPUs, whose windows are not all idle, 2,000 links behind 100 ms
// are all in flight before the first answers come.
constexpr long kInitialSlots = 128;    // for the whole engine
constexpr long kMinInitialSlots = 16;  // for one thread
constexpr auto kGrowWindow = std::chrono::milliseconds(10);
constexpr double kIdleShare = 0.5;
constexpr double kQuietAnswers = 0.5;
constexpr long kGrowth = 4;

// As many engine threads as CPUs this process may run on: writing to the
// page cache costs about as much as receiving, and one thread doing both for
// every download falls behind the disk long before the network.
//
// But only kFewThreads of them take work until bodies prove large. Every
// download creates a file in the one output directory, and the kernel
// creates the files of a directory one at a time under its lock, while the
// threads that wait for it spin. With 10,000 downloads of 64 KiB on 15
// CPUs, 15 threads took 0.37 s and 2.7 s of CPU, half of it spinning; 4
// took 0.42 s and 1.2 s, and 1,000 streams of 256 KiB over TLS went
// faster too (0.24 s against 0.31). Copying large bodies is work that does
// spread: 1,000 of 4 MiB took 1.48 s on 4 threads and 0.68 s on 15. So
// once kLargeBodies answers announce kLargeBody bytes or more, the work is
// spread over every thread, including the links already waiting.
constexpr size_t kFewThreads = 4;
constexpr int64_t kLargeBody = 1 << 20;
constexpr long kLargeBodies = 4;

size_t CpuCount() {
  cpu_set_t set;
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<size_t>(std::clamp(cpus, 1, 64));
}

// The soft limit on descriptors, which main has raised to the hard one; -1
// for none.
int64_t OpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return -1;
  return static_cast<int64_t>(limit.rlim_cur);
}

long InitialSlots(size_t threads) {
  return std::max(kMinInitialSlots, kInitialSlots / static_cast<long>(threads));
}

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

Error Engine::Init() {
  if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Error::Msg(std::string("curl_global_init: ") +
                      curl_easy_strerror(code));
  }
  g_shared_trust_store = TrustStoreApplies();
  static NoDestructor<Engine> engine;
  Engine* e = engine.get();
  if (Error err = PlanDescriptors(OpenFileLimit(), CpuCount(), kFewThreads,
                                  &e->budget_);
      !err.ok()) {
    return err;
  }
  size_t count = e->budget_.threads;
  size_t spread = std::min(count, kFewThreads);
  e->spread_.store(spread, std::memory_order_relaxed);
  e->unclaimed_.store(e->budget_.connections -
                      e->budget_.first_share * static_cast<long>(spread));
  for (size_t i = 0; i < count; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->engine = e;
    worker->index = i;
    worker->spread_seen = spread;
    worker->initial_slots = InitialSlots(spread);
    // The threads beyond the first take no work, and hold no connection,
    // until the work spreads.
    worker->held = worker->target = i < spread ? e->budget_.first_share : 0;
    if (Error err = worker->Setup(e->budget_.share); !err.ok()) return err;
    Worker* w = worker.get();
    if (Error err = task::StartThread("http", [w] { w->Run(); }); !err.ok())
      return err;
    e->workers_.push_back(std::move(worker));
  }
  g_engine = e;
  return Error();
}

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
  // shares. On 15 CPUs under a limit of 20,000, a first thread keeps 664
  // idle of the 2,490 it may open.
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

Engine& Engine::Default() { return *g_engine; }

Engine::Engine() = default;
Engine::~Engine() = default;

void Engine::Post(std::function<void()> fn) {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) %
             spread_.load(std::memory_order_relaxed);
  workers_[i]->Post(std::move(fn));
}

void Engine::PostWhenRoom(std::function<void()> fn) {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) %
             spread_.load(std::memory_order_relaxed);
  workers_[i]->Post(std::move(fn), true);
}

void Engine::NoteBody(int64_t length) {
  if (length < kLargeBody) return;
  if (large_bodies_.fetch_add(1, std::memory_order_relaxed) + 1 ==
      kLargeBodies) {
    spread_.store(workers_.size(), std::memory_order_relaxed);
    // Every thread takes its new share now, an idle one too: a first thread
    // that sleeps on its old share would keep connections that a new
    // thread waits for, maybe for good.
    for (auto& w : workers_) w->Wake();
  }
}

Engine::Worker* Engine::Elsewhere(const Worker* worker) {
  size_t spread = spread_.load(std::memory_order_relaxed);
  size_t first = std::min(workers_.size(), kFewThreads);
  if (spread <= first || worker->index >= first) return nullptr;
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % spread;
  return i == worker->index ? nullptr : workers_[i].get();
}

void Engine::Worker::SetCap(long cap) {
  max_slots = cap;
  // 0 would mean no cap at all to libcurl; with no slots nothing runs.
  if (cap > 0) curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, cap);
  slots = std::min(std::max(slots, initial_slots), cap);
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

void Engine::GiveBack(long connections) {
  unclaimed_.fetch_add(connections);
  for (auto& w : workers_) {
    if (w->wants.load()) w->Wake();
  }
}

long Engine::TakeBack(long most) {
  long free = unclaimed_.load();
  long take;
  do {
    take = std::min(most, free);
    if (take <= 0) return 0;
  } while (!unclaimed_.compare_exchange_weak(free, free - take));
  return take;
}

long Engine::ShareFor(size_t spread) const {
  return spread == workers_.size() ? budget_.share : budget_.first_share;
}

void Engine::Worker::Respread(size_t spread) {
  size_t before = std::exchange(spread_seen, spread);
  initial_slots = InitialSlots(spread);
  // A thread that has had no work starts as it would have with `spread`.
  if (active == 0 && queued.empty()) slots = 0;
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
  for (auto& fn : deferred) {
    size_t to = turn++ % spread;
    if (to == index) {
      kept.push_back(std::move(fn));
    } else {
      engine->workers_[to]->Post(std::move(fn), true);
    }
  }
  deferred.swap(kept);
}

void Engine::Worker::Wake() {
  uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can fail here.
  [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
}

void Engine::Worker::Post(std::function<void()> fn, bool when_room) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> lock(mu);
    was_empty = posted.empty() && deferred_posted.empty();
    (when_room ? deferred_posted : posted).push_back(std::move(fn));
  }
  if (was_empty) Wake();
}

void Engine::Worker::Run() {
  tls_worker = this;
  Worker& s = *this;
  std::vector<epoll_event> events(1024);
  std::vector<std::function<void()>> batch;
  std::vector<Request*> done;
  int running = 0;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    int timeout = s.timer_armed ? MillisUntil(s.deadline, now) : -1;
    // While requests queue, wake up at the end of each window to see
    // whether the thread idles enough to take more of them.
    if (!s.queued.empty() && s.slots < s.max_slots) {
      int until = MillisUntil(s.window_start + kGrowWindow, now);
      timeout = timeout < 0 ? until : std::min(timeout, until);
    }
    int n = epoll_wait(s.epoll_fd, events.data(),
                       static_cast<int>(events.size()), timeout);
    auto woke = std::chrono::steady_clock::now();
    s.idle += woke - now;
    s.Grow(woke);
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
    }
    if (s.timer_armed && std::chrono::steady_clock::now() >= s.deadline) {
      s.timer_armed = false;  // the callback may arm it again
      curl_multi_socket_action(s.multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }

    // Nothing that has arrived waits for more to come: what libcurl read
    // goes to the sinks now, before the transfers that ended are reported.
    for (Request* req : s.pending) {
      req->pending = false;
      if (!req->body || req->body->empty() ||
          req->sink_stage != Result::kDone) {
        continue;
      }
      if (!req->Flush()) s.refused.push_back(req);
    }
    s.pending.clear();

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
    for (Request* req : s.refused) {
      if (req->finished) continue;
      req->Finish(CURLE_OK);
      req->finished = true;
      done.push_back(req);
    }
    s.refused.clear();
    // Their handles go back to the pool before the queued requests start,
    // which take them over instead of making new ones.
    for (Request* req : done) {
      curl_multi_remove_handle(s.multi, req->easy);
      s.Release(std::exchange(req->easy, nullptr), req->read_size);
      --s.active;
    }
    // Here, with the ended transfers out and no new one in yet, a thread
    // above its share has the fewest transfers that may hold connections.
    if (s.held != s.target) s.Rebalance();
    while (s.active < s.slots && !s.queued.empty()) {
      Request* next = s.queued.front();
      s.queued.pop_front();
      if (!s.Start(next)) done.push_back(next);
    }
    for (Request* req : done) req->waiter.resume();
    done.clear();

    {
      std::lock_guard<std::mutex> lock(s.mu);
      batch.swap(s.posted);
      for (auto& fn : s.deferred_posted) s.deferred.push_back(std::move(fn));
      s.deferred_posted.clear();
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
    s.StartDeferred();
  }
}

void Engine::Worker::StartDeferred() {
  // Each started function is a download that asks for one request at a
  // time; with as many waiting as there are slots, a slot that frees has a
  // request to take at once, and Grow sees requests queue.
  while (!deferred.empty() && queued.size() < static_cast<size_t>(slots)) {
    std::function<void()> fn = std::move(deferred.front());
    deferred.pop_front();
    fn();
  }
}

void Engine::Worker::Grow(std::chrono::steady_clock::time_point now) {
  auto span = now - window_start;
  if (span < kGrowWindow) return;
  recent_answers = (recent_answers + static_cast<double>(answers)) / 2;
  if (!queued.empty() && active >= slots && idle > span * kIdleShare &&
      answers == 0 && recent_answers < kQuietAnswers) {
    slots = std::min(max_slots, slots * kGrowth);
  }
  window_start = now;
  idle = {};
  answers = 0;
}

CURL* Engine::Worker::Acquire(size_t* read_size, bool* fresh) {
  bool large = large_readers < kLargeReaders;
  *read_size = large ? kLargePieceSize : kPieceSize;
  std::vector<CURL*>& from = large ? large_pool : pool;
  CURL* easy = nullptr;
  *fresh = from.empty();
  if (*fresh) {
    easy = curl_easy_init();
  } else {
    easy = from.back();
    from.pop_back();
  }
  if (easy && large) ++large_readers;
  return easy;
}

// A pooled handle keeps its options: they are the same for every request
// of its pool but for those that Setup sets each time, and setting them all
// again after curl_easy_reset showed in profiles of many small downloads.
void Engine::Worker::Release(CURL* easy, size_t read_size, bool reusable) {
  bool large = read_size == kLargePieceSize;
  if (large) --large_readers;
  std::vector<CURL*>& to = large ? large_pool : pool;
  size_t keep = large ? kLargeReaders : static_cast<size_t>(slots);
  if (reusable && to.size() < keep) {
    to.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

Engine::Request::~Request() {
  if (easy) worker->Release(easy, read_size);
}

Error Engine::Request::Setup() {
  // libcurl takes the URL as a C string: a NUL would cut it short and send
  // another request than the one asked for. Control characters have no
  // place in a URL at all.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return GetError(url, "invalid control character in URL");
    }
  }
  bool fresh = false;
  easy = worker->Acquire(&read_size, &fresh);
  if (!easy) return GetError(url, "curl_easy_init failed");
  CURL* h = easy;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, opt, value);
  };
  if (fresh) {
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_BUFFERSIZE, static_cast<long>(read_size));
    // libcurl gives up connecting after 300 seconds unless told otherwise,
    // and cannot be told "never": this is its longest wait, about 24 days.
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(INT_MAX / 1000));
    // Answers to a proxy's CONNECT are not the service's answer.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &Request::OnHeader);
    set(CURLOPT_WRITEFUNCTION, &Request::OnWrite);
    // Every new TLS connection parsed the whole CA bundle again, and
    // OpenSSL's locks made the threads take turns at it. With OpenSSL the
    // connections take one store read once per process (trust_store.h);
    // libcurl, told of no bundle and no directory, reads nothing itself.
    // Otherwise libcurl keeps the store it read for its multi handle, but
    // only when the store comes from a bundle alone, so the directory,
    // which Debian fills with the bundle's certificates, is left out.
    if (g_shared_trust_store) {
      set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
      set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
      set(CURLOPT_SSL_CTX_FUNCTION, &UseSharedTrustStore);
    } else {
      set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    set(CURLOPT_SHARE, worker->share);
  }
  // Requests to a TLS host that no connection has reached yet wait for the
  // first one's handshake, instead of each making its own: over HTTP/2 they
  // then share that connection, and over HTTP/1.1 the further connections
  // resume its session. Every full handshake costs the decoding of the
  // server's certificates, and with OpenSSL 3 that takes locks shared by
  // all threads: 960 TLS connections made at once on 15 CPUs spent most of
  // their time waiting for each other. Plain HTTP is spoken as HTTP/1.1
  // here, yet libcurl would wait for an answer before making a second
  // connection to a host: behind a 100 ms round trip, 2,000 links took
  // 50 ms longer.
  set(CURLOPT_PIPEWAIT, StartsWithNoCase(url, "https:") ? 1L : 0L);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PRIVATE, this);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEDATA, this);
  if (code != CURLE_OK) {
    // Its options are not known now: it is not to go back to the pool.
    Error err = RequestError(code);
    worker->Release(std::exchange(easy, nullptr), read_size, false);
    return err;
  }
  return Error();
}

Error Engine::Request::RequestError(CURLcode code) {
  const char* where = nullptr;
  if (easy) curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &where);
  return GetError(where ? std::string_view(where) : std::string_view(url),
                  errbuf[0] ? errbuf : curl_easy_strerror(code));
}

size_t Engine::Request::OnHeader(char* data, size_t size, size_t n,
                                 void* self) {
  auto* req = static_cast<Request*>(self);
  size_t len = size * n;
  std::string_view line(data, len);
  if (req->answered) return len;  // trailers
  if (line.substr(0, 5) == "HTTP/") {
    ++req->worker->answers;
    req->block = Response();
    req->block_has_location = false;
    req->block_chunked = false;
    req->block_bad_length.clear();
    std::string_view status = StripLineEnd(line);
    size_t sp = status.find(' ');
    req->block.status_text =
        sp == std::string_view::npos ? "" : std::string(status.substr(sp + 1));
  } else if (StripLineEnd(line).empty()) {
    long code = 0;
    curl_easy_getinfo(req->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // interim answer
    if (code >= 300 && code < 400 && req->block_has_location)
      return len;  // followed
    req->answered = true;
    req->block.status = code;
    if (req->block_chunked) {
      // The chunks frame the body; a length beside them means nothing.
      req->block.content_length = -1;
    } else if (!req->block_bad_length.empty()) {
      // libcurl takes a length it cannot hold for none and reads to the
      // close, which would keep a body cut short as if it were whole.
      req->sink_stage = Result::kNoAnswer;
      req->sink_error = GetError(req->url, req->block_bad_length);
      return 0;
    }
    req->worker->engine->NoteBody(req->block.content_length);
    if (Error err = req->sink->OnResponse(req->block); !err.ok()) {
      req->sink_stage = Result::kRefused;
      req->sink_error = std::move(err);
      return 0;
    }
  } else if (StartsWithNoCase(line, "location:")) {
    req->block_has_location = !HeaderValue(line).empty();
  } else if (StartsWithNoCase(line, "content-length:")) {
    std::string_view value = HeaderValue(line);
    // A list of equal values counts as one.
    for (std::string_view rest = value; req->block_bad_length.empty();) {
      size_t comma = rest.find(',');
      std::string_view v = TrimBlanks(rest.substr(0, comma));
      int64_t length = -1;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() ||
          v[0] < '0' || v[0] > '9') {
        req->block_bad_length =
            "invalid Content-Length header in the answer: '" +
            std::string(value) + "'";
      } else if (req->block.content_length >= 0 &&
                 req->block.content_length != length) {
        req->block_bad_length =
            "conflicting Content-Length headers in the answer: '" +
            std::to_string(req->block.content_length) + "' and '" +
            std::string(v) + "'";
      } else {
        req->block.content_length = length;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (StartsWithNoCase(line, "transfer-encoding:")) {
    req->block_chunked =
        HeaderValue(line).find("chunked") != std::string_view::npos;
  }
  return len;
}

size_t Engine::Request::OnWrite(char* data, size_t size, size_t n, void* self) {
  auto* req = static_cast<Request*>(self);
  size_t len = size * n;
  // The body of a redirect answer is not the caller's.
  if (!req->answered) return len;
  if (req->sink_stage != Result::kDone) return 0;  // refused already
  if (!req->body) req->body.emplace(req->read_size, req->block.content_length);
  if (!req->body->Add(std::string_view(data, len),
                      [req](std::string_view p) { return req->Deliver(p); })) {
    return 0;
  }
  if (!req->body->empty() && !req->pending) {
    req->pending = true;
    req->worker->pending.push_back(req);
  }
  return len;
}

bool Engine::Request::Deliver(std::string_view piece) {
  if (Error err = sink->OnPiece(piece); !err.ok()) {
    sink_stage = Result::kBody;
    sink_error = std::move(err);
    return false;
  }
  return true;
}

bool Engine::Request::Flush() {
  return body->Flush([this](std::string_view p) { return Deliver(p); });
}

void Engine::Request::Finish(CURLcode code) {
  body.reset();
  if (sink_stage != Result::kDone) {
    result = Result{sink_stage, std::move(sink_error)};
  } else if (code != CURLE_OK) {
    result = Result{answered ? Result::kBody : Result::kNoAnswer,
                    RequestError(code)};
  } else if (!answered) {
    // libcurl takes a connection closed after the status line for a whole
    // answer; it is one cut short, and its status is not to be trusted.
    result = Result{Result::kNoAnswer,
                    GetError(url, "the answer ended inside its headers")};
  }
}

Engine::GetAwaiter::GetAwaiter(std::string url, BodySink* sink)
    : request_(std::make_unique<Request>()) {
  request_->url = std::move(url);
  request_->sink = sink;
}

Engine::GetAwaiter::GetAwaiter(GetAwaiter&&) noexcept = default;
Engine::GetAwaiter::~GetAwaiter() = default;

bool Engine::Worker::Take(Request* req) {
  if (active >= slots) {
    queued.push_back(req);
    return true;
  }
  return Start(req);
}

bool Engine::Worker::Start(Request* req) {
  req->worker = this;
  if (Error err = req->Setup(); !err.ok()) {
    req->result = Result{Result::kNoAnswer, std::move(err)};
    return false;
  }
  CURLMcode code = curl_multi_add_handle(multi, req->easy);
  if (code != CURLM_OK) {
    req->result = Result{Result::kNoAnswer,
                         GetError(req->url, curl_multi_strerror(code))};
    return false;
  }
  ++active;
  return true;
}

bool Engine::GetAwaiter::await_suspend(std::coroutine_handle<> h) {
  Request& req = *request_;
  req.waiter = h;
  Worker* worker = tls_worker;
  if (worker == nullptr) {
    req.result =
        Result{Result::kNoAnswer, GetError(req.url, "not on an engine thread")};
    return false;
  }
  // One of the first threads holds more downloads than the others once the
  // work has spread (see kFewThreads): a request it has no slot for goes to
  // the next thread in turn, where the download then goes on.
  if (worker->active >= worker->slots) {
    if (Worker* other = worker->engine->Elsewhere(worker)) {
      other->Post([other, r = &req] {
        if (!other->Take(r)) r->waiter.resume();
      });
      return true;
    }
  }
  return worker->Take(&req);
}

Result Engine::GetAwaiter::await_resume() {
  return std::move(request_->result);
}

}  // namespace quernfeld::http
