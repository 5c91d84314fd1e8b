// The engine: its threads and their making, which thread takes a new
// closure or request, when the work spreads over every thread, and the
// connections of the descriptor budget that no thread holds. Init runs on
// the main thread before any other; the rest on any thread, engine threads
// and others alike.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include "http/admission.h"
#include "http/budget.h"
#include "http/client.h"
#include "http/request.h"
#include "http/trust_store.h"
#include "http/worker.h"
#include "task/thread.h"
#include "util/no_destructor.h"

namespace quernfeld::http {
namespace {

Engine* g_engine = nullptr;

// As many engine threads as CPUs this process may run on: writing to the
// page cache costs about as much as receiving, and one thread doing both for
// every download falls behind the disk long before the network.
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

}  // namespace

Error Engine::Init() {
  if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Error::Msg(std::string("curl_global_init: ") +
                      curl_easy_strerror(code));
  }
  static NoDestructor<Engine> engine;
  Engine* e = engine.get();
  e->shared_trust_store_ = TrustStoreApplies();
  if (Error err = PlanDescriptors(OpenFileLimit(), CpuCount(), kFewThreads,
                                  &e->budget_);
      !err.ok()) {
    return err;
  }
  size_t count = e->budget_.threads;
  size_t spread = FirstSpread(count);
  e->spread_.store(spread, std::memory_order_relaxed);
  e->unclaimed_.store(e->budget_.connections -
                      e->budget_.first_share * static_cast<long>(spread));
  // Room for every worker before the first thread starts: a running thread
  // may read the list, which must not move under it.
  e->workers_.reserve(count);
  e->pacer_.SetWaker([e](size_t worker) { e->workers_[worker]->NoteRoom(); });
  for (size_t i = 0; i < count; ++i) {
    // The threads beyond the first take no work, and hold no connection,
    // until the work spreads.
    auto worker = std::make_unique<Worker>(
        e, i, spread, i < spread ? e->budget_.first_share : 0);
    std::unique_ptr<Multi> multi;
    if (Error err = NewCurlMulti(e->budget_.share, &multi); !err.ok())
      return err;
    if (Error err = worker->Setup(std::move(multi)); !err.ok()) return err;
    Worker* w = worker.get();
    if (Error err = task::StartThread("http", [w] { w->Run(); }); !err.ok())
      return err;
    e->workers_.push_back(std::move(worker));
  }
  g_engine = e;
  return Error();
}

Engine& Engine::Default() { return *g_engine; }

long Engine::RequestsHeld() {
  // Not those that wait while a host's first answers come, as every host's
  // first requests beyond kStartInFlight do.
  if (!g_engine || !g_engine->pacer_.holds_back()) return 0;
  long held = 0;
  for (const auto& w : g_engine->workers_) held += w->HeldCount();
  return held;
}

Engine::Engine() = default;
Engine::~Engine() = default;

size_t Engine::NextTurn(size_t spread) {
  return next_.fetch_add(1, std::memory_order_relaxed) % spread;
}

Engine::Worker* Engine::NextWorker() {
  return workers_[NextTurn(spread_.load(std::memory_order_relaxed))].get();
}

void Engine::Post(std::function<void()> fn) {
  NextWorker()->Post(std::move(fn));
}

void Engine::PostWhenRoom(std::function<void()> fn) {
  NextWorker()->Post(std::move(fn), true);
}

void Engine::NoteBody(int64_t length) {
  if (!IsLargeBody(length)) return;
  if (SpreadsAt(large_bodies_.fetch_add(1, std::memory_order_relaxed) + 1)) {
    spread_.store(workers_.size(), std::memory_order_relaxed);
    // Every thread takes its new share now, an idle one too: a first thread
    // that sleeps on its old share would keep connections that a new
    // thread waits for, maybe for good.
    for (auto& w : workers_) w->Wake();
  }
}

Engine::Worker* Engine::Elsewhere(const Worker* worker) {
  size_t spread = spread_.load(std::memory_order_relaxed);
  if (!PassesOnWhenFull(worker->index(), spread, workers_.size()))
    return nullptr;
  size_t i = NextTurn(spread);
  return i == worker->index() ? nullptr : workers_[i].get();
}

void Engine::GiveBack(long connections) {
  unclaimed_.fetch_add(connections);
  for (auto& w : workers_) {
    if (w->wants()) w->Wake();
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

Engine::GetAwaiter::GetAwaiter(std::string url, BodySink* sink)
    : request_(std::make_unique<Request>(std::move(url), sink)) {}

Engine::GetAwaiter::GetAwaiter(GetAwaiter&&) noexcept = default;
Engine::GetAwaiter::~GetAwaiter() = default;

bool Engine::GetAwaiter::await_suspend(std::coroutine_handle<> h) {
  Request& req = *request_;
  req.SetWaiter(h);
  Worker* worker = tls_worker;
  if (worker == nullptr) {
    req.Fail(GetError(req.url(), "not on an engine thread"));
    return false;
  }
  // A request that a first thread has no slot for, once the work has
  // spread, goes to the next thread in turn, where the download then goes
  // on (PassesOnWhenFull).
  if (!worker->HasFreeSlot()) {
    if (Worker* other = worker->engine()->Elsewhere(worker)) {
      other->Post([other, r = &req] {
        if (!other->Submit(r)) r->Resume();
      });
      return true;
    }
  }
  return worker->Submit(&req);
}

Result Engine::GetAwaiter::await_resume() { return request_->TakeResult(); }

}  // namespace quernfeld::http
