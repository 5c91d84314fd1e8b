// The table of paced hosts, and the host of a URL. Run by every engine
// thread, under the table's lock.
#include "http/pacing.h"

#include <curl/curl.h>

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
  std::lock_guard<std::mutex> lock(mu_);
  listener_ = std::move(listener);
}

HostPacer::Clock::time_point HostPacer::Admit(const std::string& host,
                                              Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return now;
  Clock::time_point next = it->second.NextSend(now);
  if (next <= now) it->second.OnSend(now);
  return next;
}

void HostPacer::OnAnswer(const std::string& host, const HostAnswer& answer,
                         std::string_view status) {
  std::optional<HostPace::Hold> hold;
  Listener listener;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = hosts_.try_emplace(host).first;
    if (IsSlowDown(answer.status, answer.has_retry_after))
      active_.store(true, std::memory_order_relaxed);
    hold = it->second.OnAnswer(answer);
    if (hold) listener = listener_;
  }
  if (hold && listener) listener(host, *hold, status);
}

}  // namespace quernfeld::http
