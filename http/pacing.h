// The engine's table of hosts, each with its pace (pace.h), shared by
// every engine thread. Thread-safe: one lock guards the table. Every answer
// is taken in, but no request waits for a look at the table before the
// first host of the run has said slow down.
#ifndef QUERNFELD_HTTP_PACING_H_
#define QUERNFELD_HTTP_PACING_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/pace.h"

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

  // Before any request is made.
  void SetListener(Listener listener);
  // Whether any host has said slow down: until then every request goes at
  // once and no answer needs to be looked at.
  bool active() const { return active_.load(std::memory_order_relaxed); }
  // When the next request to `host` may go: `now` when it may go now, in
  // which case it counts as sent.
  Clock::time_point Admit(const std::string& host, Clock::time_point now);
  // Takes in an answer of `host`.
  void OnAnswer(const std::string& host, const HostAnswer& answer,
                std::string_view status);

 private:
  std::atomic<bool> active_{false};
  std::mutex mu_;
  std::unordered_map<std::string, HostPace> hosts_;  // guarded by mu_
  Listener listener_;  // set before any thread reads it
};

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_PACING_H_
