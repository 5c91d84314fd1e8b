// The engine's table of hosts, each with its pace (pace.h) and its limit
// of requests at once (admission.h), shared by every engine thread.
// Thread-safe: one lock guards the table. Every request is counted from its
// start to its end and every answer is taken in; the pace is asked only
// once the first host of the run has said slow down.
#ifndef QUERNFELD_HTTP_PACING_H_
#define QUERNFELD_HTTP_PACING_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/admission.h"
#include "http/pace.h"
#include "util/mutex.h"

namespace quernfeld::http {

// The host of `url` as requests are paced by it: the host in the URL,
// lower case, with its port when the URL gives one; behind a proxy too.
// Empty for a URL that libcurl cannot read.
std::string HostOf(std::string_view url);

class HostPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // Told of each hold that a host asks for, with the status line's text
  // after the protocol ("429 Too Many Requests"); called on the engine
  // thread that read the answer, outside the lock.
  using Listener =
      std::function<void(std::string_view host, const HostPace::Hold& hold,
                         std::string_view status)>;
  // Told once a host when its limit of requests at once first holds one
  // back, with the status of the refusal that showed it; called on the
  // engine thread that asked, outside the lock.
  using LimitListener = std::function<void(std::string_view host, long limit,
                                           std::string_view status)>;
  // Wakes engine thread `worker`, which holds requests for a host that has
  // room again.
  using Waker = std::function<void(size_t worker)>;

  // Before any request is made.
  void SetListener(Listener listener) EXCLUDES(mu_);
  void SetLimitListener(LimitListener listener) EXCLUDES(mu_);
  void SetWaker(Waker waker) EXCLUDES(mu_);
  // Whether any host has said slow down: until then no pace holds a
  // request and no answer's pace needs to be looked at.
  bool active() const { return active_.load(std::memory_order_relaxed); }
  // Whether any host holds requests back, by its pace or by a known limit
  // of requests at once, rather than while the first answers come.
  bool holds_back() const {
    return active() || limited_.load(std::memory_order_relaxed);
  }
  // When the next request to `host` may go: `now` when it may go now, in
  // which case it counts as sent, with `*ticket` to give back with its
  // answer and its end. max() when it waits for room, of which engine
  // thread `worker` is woken.
  Clock::time_point Admit(const std::string& host, Clock::time_point now,
                          size_t worker, InFlightLimit::Ticket* ticket)
      EXCLUDES(mu_);
  // Takes in an answer of `host` to a request that Admit let go.
  void OnAnswer(const std::string& host, const HostAnswer& answer,
                std::string_view status, InFlightLimit::Ticket* ticket)
      EXCLUDES(mu_);
  // A request that Admit let go ended, answered or not.
  void OnEnd(const std::string& host, const InFlightLimit::Ticket& ticket)
      EXCLUDES(mu_);

 private:
  struct Host {
    HostPace pace;
    InFlightLimit limit;
    std::string refused;  // the status of its last refusal
    // Engine threads that hold requests for the host's room.
    std::vector<size_t> waiting;
  };
  // Takes the threads that wait for `host`, if it has room now or will
  // have once its cooling places free; `host` is one of hosts_, under mu_.
  static std::vector<size_t> Roomy(Host* host, Clock::time_point now);
  void WakeAll(const std::vector<size_t>& workers) const;

  std::atomic<bool> active_{false};
  std::atomic<bool> limited_{false};
  Mutex mu_;
  std::unordered_map<std::string, Host> hosts_ GUARDED_BY(mu_);
  // Set before the first request, under mu_, which every thread that calls
  // them has taken since: read without it.
  Listener listener_;
  LimitListener limit_listener_;
  Waker waker_;
};

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_PACING_H_
