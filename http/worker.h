// Engine::Worker: one engine thread, its libcurl multi handle and the
// sockets' epoll set (multi.h), the requests it runs and those that wait
// for it, and its pool of easy handles. Private to http/. Everything but
// Post, Wake, NoteRoom, wants() and HeldCount() belongs to the worker's own
// thread, which alone changes its state; those may be called from any.
#ifndef QUERNFELD_HTTP_WORKER_H_
#define QUERNFELD_HTTP_WORKER_H_

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/admission.h"
#include "http/buffer_pool.h"
#include "http/client.h"
#include "http/multi.h"
#include "http/request.h"
#include "util/error.h"
#include "util/mutex.h"

namespace quernfeld::http {

class Engine::Worker final : public RequestRunner {
 public:
  // Thread `index` of `engine`'s, the work going to the first `spread`
  // threads, holding `connections` of the descriptor budget.
  Worker(Engine* engine, size_t index, size_t spread, long connections);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Takes over `multi`, lets it open as many connections as the thread
  // holds, and makes the TLS session cache.
  Error Setup(std::unique_ptr<Multi> multi);
  // The thread's loop; never returns.
  void Run() EXCLUDES(mu_);
  // One turn of it: wait, dispatch, reap, admit, resume the requests that
  // ended, run posted work.
  void Turn() EXCLUDES(mu_);
  // How long to wait for the sockets at `now`: until libcurl's timer, the
  // end of a window that may grow the slots, the time a held request may
  // go, or a drain's cut, whichever comes first; -1 for no limit.
  int WaitTimeout(std::chrono::steady_clock::time_point now) const;

  // Hands `req` to libcurl when a slot is free, else queues it; false, with
  // its result set, when handing it over fails.
  bool Submit(Request* req) {
    if (!HasFreeSlot()) {
      requests_waiting_.push_back(req);
      return true;
    }
    return Start(req);
  }
  bool HasFreeSlot() const { return admission_.HasFreeSlot(active_); }
  // Runs `fn` on this thread: at the next turn of its loop, or when it has
  // room for more requests (`when_room`).
  void Post(std::function<void()> fn, bool when_room = false) EXCLUDES(mu_);
  void Wake() { multi_->Wake(); }
  // A host whose room a request here waits for has room again.
  void NoteRoom() {
    room_.store(true, std::memory_order_release);
    Wake();
  }
  // Whether it holds fewer connections than its share and would take more.
  bool wants() const { return wants_.load(); }
  // Requests held for their hosts, by pace or for room.
  long HeldCount() const { return held_count_.load(std::memory_order_relaxed); }

  size_t index() const { return index_; }
  Engine* engine() const { return engine_; }
  long slots() const { return admission_.slots(); }
  size_t queued() const { return requests_waiting_.size(); }

  // RequestRunner: what the thread's requests ask of it.
  CURL* Acquire(size_t* read_size, bool* fresh) override;
  void Release(CURL* easy, size_t read_size, bool reusable) override;
  CURLSH* share() const override { return share_; }
  bool shared_trust_store() const override {
    return engine_->shared_trust_store_;
  }
  BufferPool* buffers() override { return &buffers_; }
  void OnStatusLine() override { ++window_answers_; }
  void OnAnswer(const std::string& host, const HostAnswer& answer,
                std::string_view status,
                InFlightLimit::Ticket* ticket) override {
    engine_->pacer_.OnAnswer(host, answer, status, ticket);
  }
  void OnBodyLength(int64_t length) override { engine_->NoteBody(length); }
  void Drain(Request* req) override { draining_.push_back(req); }
  void Undelivered(Request* req) override { undelivered_.push_back(req); }

 private:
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

  // The phases of a turn.
  //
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
  void RunPosted() EXCLUDES(mu_);

  // Hands what the requests of `undelivered_` hold to their sinks; those
  // whose sinks refuse join `refused`.
  void FlushUndelivered(std::vector<Request*>* refused);
  // Takes the requests whose drain time has passed by `now` off `draining_`
  // into `cut`.
  void CutStalledDrains(std::chrono::steady_clock::time_point now,
                        std::vector<Request*>* cut);
  // Lets libcurl open `cap` connections at most, and the thread run as many
  // requests; a cap of 0 runs none.
  void SetCap(long cap);
  // Gives back or takes connections towards `target_`.
  void Rebalance();
  // Hands a window that has lasted kGrowWindow by `now` to the admission
  // policy and starts the next.
  void EndWindowIfDue(std::chrono::steady_clock::time_point now);
  // Hands `req` to libcurl, or holds it while its host's pace says wait;
  // false, with its result set, when handing it over fails.
  bool Start(Request* req);
  // Hands `req` to libcurl now; false, with its result set, when that fails.
  bool Launch(Request* req);
  // Holds `req` in the queue of its host, and takes the next of that
  // queue out: the only two changes of the held requests' count.
  void Hold(PacedHost* host, Request* req);
  Request* Unhold(PacedHost* host);
  // Lets go the held requests whose pace allows, while slots are free;
  // those that fail to start join `failed`.
  void ReleasePaced(std::chrono::steady_clock::time_point now,
                    std::vector<Request*>* failed);
  // The earliest time at which a held request may go; max() for none.
  std::chrono::steady_clock::time_point NextPaced() const;
  // Requests in flight, and those held for room at their host, which
  // would be as soon as it has some.
  long Taken() const;
  // The same, as the loop counts requests.
  size_t HeldRequests() const { return static_cast<size_t>(HeldCount()); }
  // Frees the pooled handles beyond kSpareHandles.
  void TrimPool();
  // Runs waiting links while fewer requests wait than there are slots.
  void AdmitWaitingLinks();
  // Takes the share of one thread of `spread` and deals the waiting links
  // out to them.
  void Respread(size_t spread);

  Engine* const engine_;
  const size_t index_;  // in the engine's workers_
  size_t spread_seen_;  // the engine's spread_ that slots were set for

  std::unique_ptr<Multi> multi_;

  // Closures for this thread, from any thread: Post's run at the next turn
  // of the loop, PostWhenRoom's join `links_waiting_`.
  Mutex mu_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> links_posted_ GUARDED_BY(mu_);
  // PostWhenRoom's functions, each of which starts a download, in order,
  // run as room comes (AdmitWaitingLinks).
  std::deque<std::function<void()>> links_waiting_;

  // Requests in the multi handle, at most the slots; the others wait in
  // `requests_waiting_`, in the order they came, outside libcurl, whose
  // own queue of pending transfers costs time for every transfer in it.
  // The slots start small and grow while requests wait and the thread sits
  // idle (admission.h), up to the connections libcurl may open for the
  // thread.
  SlotPolicy admission_;
  long active_ = 0;
  std::deque<Request*> requests_waiting_;
  // Time spent waiting for the sockets since `window_start_`, and the
  // answers whose status lines came in that time: the facts of the window
  // (admission.h).
  std::chrono::steady_clock::time_point window_start_;
  std::chrono::steady_clock::duration window_idle_{};
  long window_answers_ = 0;
  // Whether every slot was taken at the end of the turn in which the window
  // began: the requests that the turn started had all of it.
  bool window_began_full_ = false;
  bool window_fresh_ = true;

  std::vector<PacedHost> paced_;
  // The requests of every queue of `paced_`, kept by Hold and Unhold; read
  // from any thread, for the engine's sum (Engine::RequestsHeld).
  std::atomic<long> held_count_{0};
  // Set, from any thread, when a host whose room a request here waits for
  // has room again.
  std::atomic<bool> room_{false};

  // TLS sessions of the thread's requests, so that a new connection to a
  // host resumes the session of an earlier one instead of a full handshake.
  // Only this thread uses it, so it needs no lock functions.
  CURLSH* share_ = nullptr;

  // Requests with body bytes in their buffers, handed to their sinks each
  // time libcurl returns from a socket: nothing that has arrived waits for
  // more to come, and the storage of their buffers goes back to `buffers_`
  // for the next socket's requests.
  std::vector<Request*> undelivered_;
  BufferPool buffers_;

  // Refused answers whose small bodies are read and dropped (refusal.h), in
  // the order their headers came, which is that of their drain times:
  // those still reading at theirs are cut as the refusal always was.
  std::deque<Request*> draining_;

  // Easy handles of finished requests, kept for the next ones: making and
  // freeing one per request showed in profiles of many small downloads. A
  // handle keeps the read buffer size it was made with, so those with large
  // buffers have a pool of their own. Those that no request took by the end
  // of the turn in which they came back, beyond kSpareHandles, are freed
  // (TrimPool).
  std::vector<CURL*> pool_;
  std::vector<CURL*> large_pool_;
  int large_readers_ = 0;  // requests that hold a large read buffer

  // The connections this thread may have open, active or idle, counted
  // against the engine's budget: the others are the engine's `unclaimed_`
  // or other threads'. `target_` is its share for the spread it has seen.
  // When the work spreads, the first threads' shares shrink, yet their
  // connections stay open until libcurl closes them, so a thread above its
  // target gives connections back only as StillHeld (budget.h) lets it,
  // and one below takes them as they come back, woken when it `wants_`.
  long held_;
  long target_;
  std::atomic<bool> wants_{false};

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
