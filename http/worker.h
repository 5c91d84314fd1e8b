// Engine::Worker: one engine thread, its libcurl multi handle and epoll
// set, the requests it runs and those that wait for it, and its pool of
// easy handles. Private to http/. Everything but the posted closures and
// `wants` belongs to the worker's own thread; Post and Wake may be called
// from any.
#ifndef QUERNFELD_HTTP_WORKER_H_
#define QUERNFELD_HTTP_WORKER_H_

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/admission.h"
#include "http/buffer_pool.h"
#include "http/client.h"
#include "http/multi.h"
#include "http/request.h"
#include "util/error.h"
#include "util/mutex.h"

namespace quernfeld::http {

struct Engine::Worker {
  Worker() = default;
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // libcurl's multi handle and the sockets' epoll set (multi.h).
  std::unique_ptr<Multi> multi;

  // Closures for this thread, from any thread: Post's run at the next turn
  // of the loop, PostWhenRoom's join `links_waiting`.
  Mutex mu;
  std::vector<std::function<void()>> posted GUARDED_BY(mu);
  std::vector<std::function<void()>> links_posted GUARDED_BY(mu);
  // PostWhenRoom's functions, each of which starts a download, in order,
  // run as room comes (AdmitWaitingLinks).
  std::deque<std::function<void()>> links_waiting;

  // Requests in the multi handle, at most admission.slots(); the others
  // wait in `requests_waiting`, in the order they came, outside libcurl,
  // whose own queue of pending transfers costs time for every transfer in
  // it. The slots start small and grow while requests wait and the thread
  // sits idle (admission.h), up to the connections libcurl may open for
  // the thread.
  SlotPolicy admission;
  long active = 0;
  std::deque<Request*> requests_waiting;
  // Time spent in epoll_wait since `window_start`, and the answers whose
  // status lines came in that time: the facts of the window (admission.h).
  std::chrono::steady_clock::time_point window_start;
  std::chrono::steady_clock::duration window_idle{};
  long window_answers = 0;
  // Whether every slot was taken at the end of the turn in which the window
  // began: the requests that the turn started had all of it.
  bool window_began_full = false;
  bool window_fresh = true;

  // Requests to hosts that said slow down, held until their pace lets them
  // go, and those beyond what their host takes at once, held until it has
  // room (pacing.h): one queue a host, in the order they came, so that each
  // request the pace lets go costs one look, however many wait. They take
  // no slot while held, and other hosts' requests go on.
  struct PacedHost {
    std::string host;
    std::deque<Request*> requests;
    std::chrono::steady_clock::time_point next;  // when to ask again
    // Held for room at the host, which its end or its start's growth
    // brings, rather than for a time its pace names.
    bool for_room = false;
  };
  std::vector<PacedHost> paced;
  size_t paced_count = 0;
  // Requests in flight, and those held for room at their host, which
  // would be as soon as it has some.
  long Taken() const;
  // Set, from any thread, when a host whose room a request here waits for
  // has room again.
  std::atomic<bool> room{false};

  // TLS sessions of the thread's requests, so that a new connection to a
  // host resumes the session of an earlier one instead of a full handshake.
  // Only this thread uses it, so it needs no lock functions.
  CURLSH* share = nullptr;

  // Requests with body bytes in their buffers, handed to their sinks each
  // time libcurl returns from a socket: nothing that has arrived waits for
  // more to come, and the storage of their buffers goes back to `buffers`
  // for the next socket's requests.
  std::vector<Request*> undelivered;
  BufferPool buffers;

  // Refused answers whose small bodies are read and dropped (refusal.h), in
  // the order their headers came, which is that of their `drain_until`:
  // those still reading at theirs are cut as the refusal always was.
  std::deque<Request*> draining;
  // Takes the requests whose drain time has passed by `now` off `draining`
  // into `cut`.
  void CutStalledDrains(std::chrono::steady_clock::time_point now,
                        std::vector<Request*>* cut);

  // Easy handles of finished requests, kept for the next ones: making and
  // freeing one per request showed in profiles of many small downloads. A
  // handle keeps the read buffer size it was made with, so those with large
  // buffers have a pool of their own. Those that no request took by the end
  // of the turn in which they came back, beyond kSpareHandles, are freed
  // (TrimPool).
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

  Engine* engine = nullptr;
  size_t index = 0;        // in the engine's workers_
  size_t spread_seen = 1;  // the engine's spread_ that slots were set for

  // Hands what the requests of `undelivered` hold to their sinks; those
  // whose sinks refuse join `refused`.
  void FlushUndelivered(std::vector<Request*>* refused);
  // Takes over `m` and makes the TLS session cache.
  Error Setup(std::unique_ptr<Multi> m);
  // The thread's loop; never returns.
  void Run() EXCLUDES(mu);
  // One turn of it: wait, dispatch, reap, admit, resume the requests that
  // ended, run posted work.
  void Turn() EXCLUDES(mu);
  // How long to wait for the sockets at `now`: until libcurl's timer, the
  // end of a window that may grow the slots, the time a held request may
  // go, or a drain's cut, whichever comes first; -1 for no limit.
  int WaitTimeout(std::chrono::steady_clock::time_point now) const;
  // Lets libcurl act on the `ready` sockets and on its timer, handing what
  // it read to the sinks, and cuts the stalled drains; those whose sinks
  // refused join `refused_`.
  void Dispatch(int ready);
  // Ends the transfers that libcurl says have ended and those of
  // `refused_`, into `done_`, and takes their handles back.
  void Reap();
  // Starts the held requests that may go, then the queued ones, while
  // slots are free; those that fail to start join `done_`.
  void Admit();
  // Runs the posted closures, after the share is set for a new spread,
  // and then the waiting links that have room.
  void RunPosted() EXCLUDES(mu);
  // Lets libcurl open `cap` connections at most, and the thread run as many
  // requests; a cap of 0 runs none.
  void SetCap(long cap);
  // Gives back or takes connections towards `target`.
  void Rebalance();
  void Wake();
  // Hands a window that has lasted kGrowWindow by `now` to the admission
  // policy and starts the next.
  void EndWindowIfDue(std::chrono::steady_clock::time_point now);
  // Hands `req` to libcurl, or holds it while its host's pace says wait;
  // false, with its result set, when handing it over fails.
  bool Start(Request* req);
  // Hands `req` to libcurl now; false, with its result set, when that fails.
  bool Launch(Request* req);
  // Holds `req` in the queue of its host.
  void Hold(PacedHost* host, Request* req);
  // Lets go the held requests whose pace allows, while slots are free;
  // those that fail to start join `failed`.
  void ReleasePaced(std::chrono::steady_clock::time_point now,
                    std::vector<Request*>* failed);
  // The earliest time at which a held request may go; max() for none.
  std::chrono::steady_clock::time_point NextPaced() const;
  // Start(req) when a slot is free; otherwise queues it, which is true too.
  bool StartOrQueue(Request* req) {
    if (!admission.HasFreeSlot(active)) {
      requests_waiting.push_back(req);
      return true;
    }
    return Start(req);
  }
  // An easy handle with a read buffer of `*read_size`, which is set;
  // `*fresh` says whether it is new, without the options every request has.
  CURL* Acquire(size_t* read_size, bool* fresh) {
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
  // Takes back a handle of a request with reads of `read_size`. A pooled
  // handle keeps its options: they are the same for every request of its
  // pool but for those that Request::Setup sets each time, and setting them
  // all again after curl_easy_reset showed in profiles of many small
  // downloads. One whose options are not known is not `reusable`.
  void Release(CURL* easy, size_t read_size, bool reusable = true) {
    bool large = read_size == kLargePieceSize;
    if (large) --large_readers;
    std::vector<CURL*>& to = large ? large_pool : pool;
    size_t keep =
        large ? kLargeReaders : static_cast<size_t>(admission.slots());
    if (reusable && to.size() < keep) {
      to.push_back(easy);
    } else {
      curl_easy_cleanup(easy);
    }
  }
  // Frees the pooled handles beyond kSpareHandles.
  void TrimPool();
  // Runs `fn` on this thread: at the next turn of its loop, or when it has
  // room for more requests (`when_room`).
  void Post(std::function<void()> fn, bool when_room = false) EXCLUDES(mu);
  // Runs waiting links while fewer requests wait than there are slots.
  void AdmitWaitingLinks();
  // Takes the share of one thread of `spread` and deals the waiting links
  // out to them.
  void Respread(size_t spread);

  // The loop's own: the requests that ended in this turn, and those whose
  // sinks refused a piece outside of libcurl's callbacks, which end there;
  // the posted closures of the turn.
  std::vector<Request*> done_;
  std::vector<Request*> refused_;
  std::vector<std::function<void()>> batch_;
};

// The worker whose thread this is; null on other threads.
extern constinit thread_local Engine::Worker* tls_worker;

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_WORKER_H_
