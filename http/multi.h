// Multi: what an engine thread's loop asks of libcurl's multi handle and of
// the epoll set of its sockets, behind one small interface, so that a fake
// can drive the loop in a unit test (worker_test.cc). Private to http/.
// NewCurlMulti makes the real one. Everything but Wake belongs to the
// thread whose loop it serves; Wake may be called from any thread.
#ifndef QUERNFELD_HTTP_MULTI_H_
#define QUERNFELD_HTTP_MULTI_H_

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>

#include "util/error.h"

namespace quernfeld::http {

class Multi {
 public:
  virtual ~Multi() = default;

  // Waits at most `timeout_ms` (-1: until something comes) for the sockets
  // of the transfers, or for Wake; how many of them are ready.
  virtual int Wait(int timeout_ms) = 0;
  // Lets libcurl act on the `i`-th ready one of the last Wait; false for
  // the wake-up, which has nothing for libcurl.
  virtual bool Act(int i) = 0;
  // When libcurl asked to be called for its own time-outs; nullopt when it
  // asked for none.
  virtual std::optional<std::chrono::steady_clock::time_point> Timer()
      const = 0;
  // Lets libcurl act on its time-outs, the timer disarmed first: libcurl may
  // arm it again from inside.
  virtual void ActOnTimer() = 0;
  // The next transfer that has ended, with its code in `*code`; null when
  // no more have.
  virtual CURL* NextDone(CURLcode* code) = 0;
  // Hands `easy` to libcurl, or takes it back, ended or not.
  virtual CURLMcode Add(CURL* easy) = 0;
  virtual void Remove(CURL* easy) = 0;
  // Lets libcurl open at most `cap` connections, active or idle; cap > 0.
  virtual void SetMaxConnections(long cap) = 0;
  // Ends the current or next Wait early; from any thread.
  virtual void Wake() = 0;
};

// Makes libcurl's multi handle, the epoll set and the wake-up counter in
// `*multi`; libcurl keeps `idle_connections` at most in its cache.
Error NewCurlMulti(long idle_connections, std::unique_ptr<Multi>* multi);

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_MULTI_H_
