// The table of paced hosts, and the host of a URL. Run by every engine
// thread, under the table's lock.
#include "http/pacing.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>

namespace quernfeld::http {

std::string HostOf(std::string_view url) {
  struct Free {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, Free> u(curl_url());
  if (!u) return "";
  // A string_view need not end in a NUL, which libcurl's C string must.
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return "";
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return "";
  std::string out(host);
  curl_free(host);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
    out.append(":").append(port);
    curl_free(port);
  }
  return out;
}

void HostPacer::SetListener(Listener listener) {
  MutexLock lock(&mu_);
  listener_ = std::move(listener);
}

void HostPacer::SetLimitListener(LimitListener listener) {
  MutexLock lock(&mu_);
  limit_listener_ = std::move(listener);
}

void HostPacer::SetWaker(Waker waker) {
  MutexLock lock(&mu_);
  waker_ = std::move(waker);
}

std::vector<size_t> HostPacer::Roomy(Host* host, Clock::time_point now) {
  if (host->waiting.empty()) return {};
  // Held only by places that cool, the threads ask again to learn when
  // they free: they were told to wait for an end, and none may come before
  // the cool's.
  if (!host->limit.MayStart(now) &&
      host->limit.CoolEnd() == Clock::time_point::max())
    return {};
  return std::exchange(host->waiting, {});
}

void HostPacer::WakeAll(const std::vector<size_t>& workers) const {
  if (!waker_) return;
  for (size_t w : workers) waker_(w);
}

HostPacer::Clock::time_point HostPacer::Admit(const std::string& host,
                                              Clock::time_point now,
                                              size_t worker,
                                              InFlightLimit::Ticket* ticket) {
  long news = 0;
  std::string status;
  Clock::time_point next = now;
  {
    MutexLock lock(&mu_);
    Host& h = hosts_.try_emplace(host).first->second;
    if (!h.limit.MayStart(now)) {
      if (std::find(h.waiting.begin(), h.waiting.end(), worker) ==
          h.waiting.end())
        h.waiting.push_back(worker);
      // A known limit holds it back: the batch line says so from now on.
      if (h.limit.limit() > 0) limited_.store(true, std::memory_order_relaxed);
      news = h.limit.News();
      if (news > 0) status = h.refused;
      // Held for room: until an end frees some, or a refused request's
      // place has cooled.
      next = h.limit.CoolEnd();
    } else if (active()) {
      next = h.pace.NextSend(now);
    }
    if (next <= now) {
      if (active()) h.pace.OnSend(now);
      *ticket = h.limit.Start(now);
    }
  }
  if (news > 0 && limit_listener_) limit_listener_(host, news, status);
  return next;
}

void HostPacer::OnAnswer(const std::string& host, const HostAnswer& answer,
                         std::string_view status,
                         InFlightLimit::Ticket* ticket) {
  std::optional<HostPace::Hold> hold;
  std::vector<size_t> wake;
  {
    MutexLock lock(&mu_);
    Host& h = hosts_.try_emplace(host).first->second;
    // 429 is by its definition too many in a given time: a rate, which the
    // pace sees to. A 503 may be a number at once; one beyond what the host
    // takes at once says nothing of its rate, and the pace holds no request
    // for it.
    const bool busy = answer.status == 503;
    if (busy) h.refused = status;
    if (!h.limit.OnAnswer(ticket, busy, answer.at)) {
      if (IsSlowDown(answer.status, answer.has_retry_after))
        active_.store(true, std::memory_order_relaxed);
      hold = h.pace.OnAnswer(answer);
    }
    wake = Roomy(&h, answer.at);
  }
  WakeAll(wake);
  if (hold && listener_) listener_(host, *hold, status);
}

void HostPacer::OnEnd(const std::string& host,
                      const InFlightLimit::Ticket& ticket) {
  if (!ticket.counted) return;
  std::vector<size_t> wake;
  {
    MutexLock lock(&mu_);
    auto it = hosts_.find(host);
    if (it == hosts_.end()) return;
    const Clock::time_point now = Clock::now();
    it->second.limit.End(ticket, now);
    wake = Roomy(&it->second, now);
  }
  WakeAll(wake);
}

}  // namespace quernfeld::http
