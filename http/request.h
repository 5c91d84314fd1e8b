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
#include <optional>
#include <string>
#include <string_view>

#include "http/body_buffer.h"
#include "http/client.h"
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

struct Engine::Request {
  ~Request();

  std::string url;
  BodySink* sink = nullptr;
  Worker* worker = nullptr;       // the engine thread that runs it
  CURL* easy = nullptr;           // borrowed from the worker's pool
  size_t read_size = kPieceSize;  // libcurl's read buffer for it
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The host it is paced and counted by (pacing.h), found when it first
  // asks to go; when it went to libcurl, and what it is to its host's
  // limit of requests at once until it ends.
  std::string host;
  std::chrono::steady_clock::time_point sent_at;
  InFlightLimit::Ticket ticket;

  // The header block being read; with redirects and interim answers there
  // are several, and only the final one is handed to the sink.
  Response block;
  bool block_has_location = false;
  bool block_chunked = false;
  bool block_has_retry_after = false;
  std::string block_retry_after;
  // What is wrong with the block's Content-Length, if anything.
  Error block_length_error;
  bool answered = false;

  // An error of the sink ends the transfer; this says at which stage.
  Result::Stage sink_stage = Result::kDone;
  Error sink_error;
  // A refused answer whose body is read and dropped, to keep its connection
  // (refusal.h): the bytes dropped so far, and when it is cut if it has not
  // ended. The worker keeps such requests in `draining`.
  bool draining = false;
  int64_t dropped = 0;
  std::chrono::steady_clock::time_point drain_until;

  bool finished = false;  // libcurl has reported the transfer done

  // Body bytes that libcurl has handed over and the sink has not had yet
  // (body_buffer.h); made with the body's first bytes, freed once the
  // transfer ends.
  std::optional<BodyBuffer> body;
  bool in_undelivered = false;  // in the worker's `undelivered`

  std::coroutine_handle<> waiter;
  Result result;

  // Sets the options of this request's easy handle, taken from the
  // worker's pool, for `url`; fails on a URL that libcurl would cut short,
  // or an option libcurl refuses, with no handle taken.
  Error Setup();
  // Tells the engine's pacer of the final answer, `code`, when it is a
  // signal to slow down or its host is paced.
  void NotePace(long code);
  // Settles `result` once the transfer has ended with `code`.
  void Finish(CURLcode code);
  // The error of `code`, naming the URL the transfer had reached.
  Error RequestError(CURLcode code);
  // Hands `piece` to the sink; false, with the error kept, when the sink
  // refuses it.
  bool Deliver(std::string_view piece);
  // Hands what the buffer holds to the sink; false when the sink refuses it.
  bool Flush() {
    return body->Flush([this](std::string_view p) { return Deliver(p); });
  }
  // libcurl's header and write callbacks, `self` being the request.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
};

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_REQUEST_H_
