// Engine::Request: one GET on its way, from the options of its easy handle
// to the answer handed to its sink and the body buffered for it. Private
// to http/. A request belongs to the engine thread that runs it, whose
// libcurl callbacks fill it; nothing here is thread-safe.
#ifndef QUERNFELD_HTTP_REQUEST_H_
#define QUERNFELD_HTTP_REQUEST_H_

#include <curl/curl.h>

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/admission.h"
#include "http/body_buffer.h"
#include "http/buffer_pool.h"
#include "http/client.h"
#include "http/pace.h"
#include "http/pacing.h"
#include "util/error.h"

namespace quernfeld::http {

// libcurl's read buffer: kPieceSize for most requests, kLargePieceSize for
// at most kLargeReaders of each worker's requests at a time. A stream that
// has its thread to itself spends a third less time in reading and writing
// with the larger reads; thousands in flight would hold too much memory.
constexpr size_t kPieceSize = 32768;
constexpr size_t kLargePieceSize = 262144;
constexpr int kLargeReaders = 2;
static_assert(kPieceSize % kBodyAlign == 0 &&
              kLargePieceSize % kBodyAlign == 0);

// The error of a request: "Get "URL": cause", naming the request and why.
Error GetError(std::string_view url, std::string_view cause);

// What a request needs of the engine thread that runs it (worker.h): its
// pool of handles and of body buffers, its TLS sessions, and to hear of
// what comes. Called on that thread only, mostly from libcurl's callbacks.
class RequestRunner {
 public:
  // An easy handle with a read buffer of `*read_size`, which is set;
  // `*fresh` says whether it is new, without the options every request has.
  // Null when none can be made.
  virtual CURL* Acquire(size_t* read_size, bool* fresh) = 0;
  // Takes back a handle of a request with reads of `read_size`. One whose
  // options are not known is not `reusable`.
  virtual void Release(CURL* easy, size_t read_size, bool reusable) = 0;
  virtual CURLSH* share() const = 0;
  // Whether TLS connections verify against the store of trust_store.h.
  virtual bool shared_trust_store() const = 0;
  virtual BufferPool* buffers() = 0;
  // A status line came, final or not.
  virtual void OnStatusLine() = 0;
  // The final answer of a request to `host`, for its pace and its limit of
  // requests at once (pacing.h).
  virtual void OnAnswer(const std::string& host, const HostAnswer& answer,
                        std::string_view status,
                        InFlightLimit::Ticket* ticket) = 0;
  // The final answer announces `length` body bytes, -1 for none.
  virtual void OnBodyLength(int64_t length) = 0;
  // `req` reads and drops a refused body until its drain time.
  virtual void Drain(Engine::Request* req) = 0;
  // `req` holds body bytes that its sink has not had, and is not yet among
  // those the runner hands over.
  virtual void Undelivered(Engine::Request* req) = 0;

 protected:
  ~RequestRunner() = default;
};

class Engine::Request {
 public:
  // A GET of `url` whose answer goes to `sink`.
  Request(std::string url, BodySink* sink)
      : url_(std::move(url)), sink_(sink) {}
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& url() const { return url_; }
  // The host it is paced and counted by (pacing.h).
  const std::string& host() {
    if (host_.empty()) host_ = HostOf(url_);
    return host_;
  }
  // What it is to its host's limit of requests at once, from the host's
  // Admit to its end, when it is taken to be given back.
  InFlightLimit::Ticket* ticket() { return &ticket_; }
  InFlightLimit::Ticket TakeTicket() { return std::exchange(ticket_, {}); }

  // Takes an easy handle of `runner`, which runs the request from now on,
  // and sets its options for the URL; fails on a URL that libcurl would cut
  // short, or an option libcurl refuses, with no handle taken.
  Error Setup(RequestRunner* runner);
  CURL* easy() const { return easy_; }
  // Gives the handle back to the runner, once libcurl has let go of it.
  void ReleaseHandle() {
    runner_->Release(std::exchange(easy_, nullptr), read_size_, true);
  }
  // Ends the request before it went, with `err`.
  void Fail(Error err) { result_ = Result{Result::kNoAnswer, std::move(err)}; }
  // Settles the result once the transfer has ended with `code`; it is
  // finished() from then on, which libcurl's report and a sink's refusal,
  // both of one turn, ask before ending it.
  void Finish(CURLcode code);
  bool finished() const { return finished_; }

  // Whether it reads and drops a refused body (refusal.h), and until when.
  bool draining() const { return draining_; }
  std::chrono::steady_clock::time_point drain_until() const {
    return drain_until_;
  }
  void StopDraining() { draining_ = false; }
  // Hands the body bytes it holds to the sink, if the sink took the
  // answer; false when the sink refuses them. It may join the runner's
  // undelivered requests again after.
  bool FlushUndelivered() {
    in_undelivered_ = false;
    if (!body_ || body_->empty() || sink_stage_ != Result::kDone) return true;
    return Flush();
  }

  // The coroutine that waits for the result.
  void SetWaiter(std::coroutine_handle<> waiter) { waiter_ = waiter; }
  void Resume() { waiter_.resume(); }
  Result TakeResult() { return std::move(result_); }

 private:
  // Sets the options that a new handle of the runner's lacks: those of
  // every request of its pool; the first refused one's code.
  CURLcode SetHandleOptions();
  // Tells the pace of the final answer, `code`, when it is a signal to
  // slow down or its host is paced.
  void NotePace(long code);
  // The error of `code`, naming the URL the transfer had reached.
  Error RequestError(CURLcode code);
  // Hands `piece` to the sink; false, with the error kept, when the sink
  // refuses it.
  bool Deliver(std::string_view piece);
  // Hands what the buffer holds to the sink; false when the sink refuses it.
  bool Flush() {
    return body_->Flush([this](std::string_view p) { return Deliver(p); });
  }
  // libcurl's header and write callbacks, `self` being the request.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  // OnHeader's parts: a status line begins a block; its end is the answer,
  // unless an interim one or a redirect followed; 0 ends the transfer.
  void BeginBlock(std::string_view status_line);
  size_t EndBlock(size_t len);
  void HeaderLine(std::string_view line);

  const std::string url_;
  BodySink* const sink_;
  RequestRunner* runner_ = nullptr;  // the engine thread that runs it
  CURL* easy_ = nullptr;             // borrowed from the runner's pool
  size_t read_size_ = kPieceSize;    // libcurl's read buffer for it
  char errbuf_[CURL_ERROR_SIZE] = {0};
  // The host it is paced and counted by, found when first asked for; when
  // it went to libcurl, and what it is to its host's limit of requests at
  // once until it ends.
  std::string host_;
  std::chrono::steady_clock::time_point sent_at_;
  InFlightLimit::Ticket ticket_;

  // The header block being read; with redirects and interim answers there
  // are several, and only the final one is handed to the sink.
  Response block_;
  bool block_has_location_ = false;
  bool block_chunked_ = false;
  bool block_has_retry_after_ = false;
  std::string block_retry_after_;
  // What is wrong with the block's Content-Length, if anything.
  Error block_length_error_;
  bool answered_ = false;

  // An error of the sink ends the transfer; this says at which stage.
  Result::Stage sink_stage_ = Result::kDone;
  Error sink_error_;
  // A refused answer whose body is read and dropped, to keep its connection
  // (refusal.h): the bytes dropped so far, and when it is cut if it has not
  // ended. The runner keeps such requests in order of the time.
  bool draining_ = false;
  int64_t dropped_ = 0;
  std::chrono::steady_clock::time_point drain_until_;

  bool finished_ = false;  // libcurl has reported the transfer done

  // Body bytes that libcurl has handed over and the sink has not had yet
  // (body_buffer.h); made with the body's first bytes, freed once the
  // transfer ends.
  std::optional<BodyBuffer> body_;
  bool in_undelivered_ = false;  // among the runner's undelivered

  std::coroutine_handle<> waiter_;
  Result result_;
};

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_REQUEST_H_
