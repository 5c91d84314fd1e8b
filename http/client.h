// The HTTP client: GET requests over libcurl, many at once, from coroutines.
// The one header of http/ that the rest of the program includes.
//
// One engine per process drives every transfer through libcurl's multi
// interface and epoll, from one thread per CPU (fewer where the open-file
// limit cannot feed so many, budget.h), so a list of thousands of
// links costs sockets, not threads; idle connections stay in each thread's
// cache for the next request to the same host or proxy. The engine is also
// an executor for download coroutines (task::Executor): a posted closure
// goes to one of its threads, taken in turn. A coroutine goes on on the
// thread that answered its last request, which is mostly the one it started
// on; but once the work has spread over every thread, a request that one of
// the first threads has no slot for goes to another thread, and the
// coroutine with it.
//
// A request follows redirects (at most ten requests in a chain, the first
// included), speaks only http and https, adds no header of its own, sets no
// time-out, and leaves libcurl's proxy handling as it is, so that http_proxy
// and no_proxy from the environment apply.
//
// A host that answers 429, or 503 with Retry-After, has its new requests
// held for the wait it asks (a minute at most), and then paced at the rate
// its answers show it takes, rising while they are good (pacing.h); the
// request so answered fails as any other non-200 answer does. Other hosts'
// requests go on meanwhile; a service that never says slow down is never
// paced.
//
// The engine starts with 128 requests in flight, shared among the threads
// that take work, at least 16 a thread; a thread takes more while it sits
// idle with requests waiting (long round trips, paced streams), up to its
// share of the open-file limit (each connection with an output file beside
// it); requests beyond that wait for a free slot, in order, rather than
// fail for lack of a descriptor (admission.h). All threads' shares together
// stay within the limit, also while the work spreads over more threads.
// TLS connections verify against the system's trust store, read once per
// process (trust_store.h), and share or resume the connections made before
// them.
//
// The engine is made by Init(), before any thread that uses it, and never
// destroyed: tasks may still wait on it while the process ends.
#ifndef QUERNFELD_HTTP_CLIENT_H_
#define QUERNFELD_HTTP_CLIENT_H_

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/budget.h"
#include "http/pacing.h"
#include "task/task.h"
#include "util/error.h"

namespace quernfeld::http {

// The final answer of a request, once its status line and headers are in.
struct Response {
  long status = 0;
  std::string
      status_text;  // the status line after the protocol: "404 Not Found"
  int64_t content_length = -1;  // -1 when the answer announces none
};

// Receives one request's answer. Called only on the engine thread that runs
// the request.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final answer has arrived; nothing of its body has been read. An error
  // ends the request there.
  virtual Error OnResponse(const Response& response) = 0;
  // The next piece of the body, 1 to 262,144 bytes. A piece ends where the
  // engine's buffer for the request filled, on a multiple of 32 KiB of the
  // body, or where libcurl had handed over all it had read for now, so that
  // nothing that has arrived waits for more to come. An error ends the
  // request.
  virtual Error OnPiece(std::string_view piece) = 0;
};

struct Result {
  enum Stage {
    kDone,      // the whole body was delivered
    kNoAnswer,  // the request failed before an answer came
    kRefused,   // OnResponse returned `error`
    kBody,      // reading the body failed, or OnPiece returned `error`
  };
  Stage stage = kDone;
  Error error;
};

class Engine final : public task::Executor {
 public:
  // Initializes libcurl and starts the engine threads. Call once from main,
  // before any thread but the interrupt watcher, which touches neither
  // libcurl nor the engine, exists. Fails, saying what it needs, when the
  // open-file limit is too low for one thread with one transfer.
  static Error Init();
  // The engine that Init() made.
  static Engine& Default();

  // Runs `fn` on one of the engine's threads, taken in turn. KeyedLock
  // resumes the downloads that waited for a name through it.
  void Post(std::function<void()> fn) override;
  // Runs `fn` like Post, but only once its thread has room for more
  // requests: no more of them waiting for a slot than it has slots. Until
  // then `fn` is all that the work costs, so a list of 100,000 links holds
  // 100,000 closures, not 100,000 started downloads. Functions wait in the
  // order they came.
  void PostWhenRoom(std::function<void()> fn);

  // Tells `listener` of each hold that a host asks for. Call before the
  // first request.
  void SetHoldListener(HostPacer::Listener listener) {
    pacer_.SetListener(std::move(listener));
  }
  // Tells `listener` once a host when its limit of requests at once first
  // holds one back. Call before the first request.
  void SetLimitListener(HostPacer::LimitListener listener) {
    pacer_.SetLimitListener(std::move(listener));
  }
  // How many requests wait now because their host asked to slow down, or
  // takes no more at once; 0 before Init.
  static long RequestsHeld();

  class Request;
  class Worker;
  class GetAwaiter {
   public:
    GetAwaiter(std::string url, BodySink* sink);
    GetAwaiter(GetAwaiter&&) noexcept;
    ~GetAwaiter();
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h);
    Result await_resume();

   private:
    std::unique_ptr<Request> request_;
  };

  // co_await Get(url, sink) sends a GET of `url`, feeds the answer to `sink`
  // (which must outlive the request) and gives the outcome. Error texts name
  // the request and the cause: Get "http://host/x": Could not resolve host.
  // Only from a coroutine running on an engine thread.
  GetAwaiter Get(std::string url, BodySink* sink) {
    return GetAwaiter(std::move(url), sink);
  }

  // Use Init() and Default(); the constructor only makes the unstarted object.
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  // Drives workers through a fake multi handle (worker_test.cc).
  friend class WorkerTest;

  // Counts an answer whose body will be `length` bytes long, towards
  // spreading the work over every thread (admission.h).
  void NoteBody(int64_t length);
  // The next in turn of the first `spread` threads; the one place that
  // chooses the thread for a new closure or request (Worker::Respread deals
  // out the links already waiting).
  size_t NextTurn(size_t spread);
  // The thread whose turn it is among those that take work.
  Worker* NextWorker();
  // Another thread for a request that `worker` has no slot for, or null
  // when it is to wait there.
  Worker* Elsewhere(const Worker* worker);
  // A thread's share of the connections when the work goes to the first
  // `spread` threads.
  long ShareFor(size_t spread) const;
  // Puts `connections` that a thread held back in `unclaimed_`, and wakes
  // the threads that want some.
  void GiveBack(long connections);
  // Takes up to `most` connections from `unclaimed_`; how many it took.
  long TakeBack(long most);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<size_t> next_{0};
  // New work goes to the first `spread_` threads, taken in turn.
  std::atomic<size_t> spread_{1};
  std::atomic<long> large_bodies_{0};
  DescriptorBudget budget_;
  // Connections of budget_ that no thread holds.
  std::atomic<long> unclaimed_{0};
  // Whether TLS connections verify against the store of trust_store.h.
  bool shared_trust_store_ = false;
  // The hosts that said slow down, shared by every thread.
  HostPacer pacer_;
};

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_CLIENT_H_
