// The real Multi: libcurl's multi handle driven through its socket
// interface, the sockets it names watched by epoll beside an eventfd that
// wakes the thread.
#include "http/multi.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace quernfeld::http {
namespace {

class CurlMulti final : public Multi {
 public:
  CurlMulti() : events_(1024) {}
  ~CurlMulti() override {
    if (multi_) curl_multi_cleanup(multi_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  Error Setup(long idle_connections);

  int Wait(int timeout_ms) override {
    return epoll_wait(epoll_fd_, events_.data(),
                      static_cast<int>(events_.size()), timeout_ms);
  }
  bool Act(int i) override;
  std::optional<std::chrono::steady_clock::time_point> Timer() const override {
    if (!timer_armed_) return std::nullopt;
    return deadline_;
  }
  void ActOnTimer() override {
    timer_armed_ = false;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running_);
  }
  CURL* NextDone(CURLcode* code) override;
  CURLMcode Add(CURL* easy) override {
    return curl_multi_add_handle(multi_, easy);
  }
  void Remove(CURL* easy) override { curl_multi_remove_handle(multi_, easy); }
  void SetMaxConnections(long cap) override {
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, cap);
  }
  void Wake() override {
    uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  }

 private:
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* userp,
                      void* socketp);
  static int OnTimer(CURLM*, long timeout_ms, void* userp);

  CURLM* multi_ = nullptr;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<epoll_event> events_;
  int running_ = 0;
};

Error CurlMulti::Setup(long idle_connections) {
  multi_ = curl_multi_init();
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!multi_) return Error::Msg("curl_multi_init failed");
  if (epoll_fd_ < 0) return Error::Errno("epoll_create1", "", errno);
  if (wake_fd_ < 0) return Error::Errno("eventfd", "", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    return Error::Errno("epoll_ctl", "", errno);
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // No more idle connections than the thread's share once the work has
  // spread, even while the cap is higher: then a first thread's connections
  // beyond that share are those its transfers use, and they go as the
  // transfers end (StillHeld). Were they kept, as many as the cap, a first
  // thread that had many in use before the spread and little work after
  // would hold them for good, and the other threads could not have their
  // shares. So a first thread keeps idle only a part of what it may open.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, idle_connections);
  return Error();
}

// libcurl keeps a pointer per socket for us; a non-null one marks a socket
// already in the epoll set, so that a change is one epoll_ctl, not a failed
// MOD and then an ADD.
int CurlMulti::OnSocket(CURL*, curl_socket_t fd, int what, void* userp,
                        void* socketp) {
  auto* m = static_cast<CurlMulti*>(userp);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(m->epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);  // may be closed
    return 0;
  }
  epoll_event ev{};
  ev.data.fd = fd;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
  // A descriptor closed without a REMOVE and opened again may be known to
  // one side only: the other operation then does it.
  if (socketp != nullptr) {
    if (epoll_ctl(m->epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
      epoll_ctl(m->epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  } else {
    if (epoll_ctl(m->epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
      epoll_ctl(m->epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
    curl_multi_assign(m->multi_, fd, m);
  }
  return 0;
}

int CurlMulti::OnTimer(CURLM*, long timeout_ms, void* userp) {
  auto* m = static_cast<CurlMulti*>(userp);
  m->timer_armed_ = timeout_ms >= 0;
  m->deadline_ =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

bool CurlMulti::Act(int i) {
  const epoll_event& event = events_[static_cast<size_t>(i)];
  int fd = event.data.fd;
  if (fd == wake_fd_) {
    uint64_t count;
    [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof count);
    return false;
  }
  int flags = 0;
  if (event.events & EPOLLIN) flags |= CURL_CSELECT_IN;
  if (event.events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
  if (event.events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
  curl_multi_socket_action(multi_, fd, flags, &running_);
  return true;
}

CURL* CurlMulti::NextDone(CURLcode* code) {
  CURLMsg* msg;
  int left;
  while ((msg = curl_multi_info_read(multi_, &left)) != nullptr) {
    if (msg->msg != CURLMSG_DONE) continue;
    *code = msg->data.result;
    return msg->easy_handle;
  }
  return nullptr;
}

}  // namespace

Error NewCurlMulti(long idle_connections, std::unique_ptr<Multi>* multi) {
  auto real = std::make_unique<CurlMulti>();
  if (Error err = real->Setup(idle_connections); !err.ok()) return err;
  *multi = std::move(real);
  return Error();
}

}  // namespace quernfeld::http
