// One request's part of the work: the options of its easy handle, its
// answer's header lines and its body on the way to the sink, and its
// result. Run by the engine thread that runs the request, mostly inside
// libcurl's callbacks.
#include "http/request.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "http/headers.h"
#include "http/pace.h"
#include "http/refusal.h"
#include "http/trust_store.h"
#include "http/worker.h"

namespace quernfeld::http {
namespace {

constexpr long kMaxRedirects =
    9;  // ten requests in a chain, the first included

// libcurl's word for an answer whose header breaks its limits is no help
// to a reader: a line over CURL_MAX_HTTP_HEADER is "Out of memory", a block
// over its total (300 KiB in 7.88) "Too large response headers: N > LIMIT".
// Either is said as what it is; the cause otherwise, or nullopt.
std::optional<std::string> HeaderLimitCause(CURLcode code,
                                            std::string_view said,
                                            bool answered) {
  auto larger = [](uint64_t bytes) {
    return "the answer's header is larger than " +
           std::to_string(bytes / 1024) + " KiB";
  };
  if (answered) return std::nullopt;
  if (code == CURLE_OUT_OF_MEMORY && said.empty())
    return larger(CURL_MAX_HTTP_HEADER);
  constexpr std::string_view kTooLarge = "Too large response headers: ";
  if (code == CURLE_RECV_ERROR &&
      said.substr(0, kTooLarge.size()) == kTooLarge) {
    size_t gt = said.rfind("> ");
    uint64_t limit = 0;
    if (gt != std::string_view::npos)
      limit =
          std::strtoull(std::string(said.substr(gt + 2)).c_str(), nullptr, 10);
    if (limit > 0) return larger(limit);
  }
  return std::nullopt;
}

}  // namespace

Error GetError(std::string_view url, std::string_view cause) {
  std::string text = "Get \"";
  text.append(url).append("\": ").append(cause);
  return Error::Msg(std::move(text));
}

Engine::Request::~Request() {
  if (easy) worker->Release(easy, read_size);
}

Error Engine::Request::Setup() {
  // libcurl takes the URL as a C string: a NUL would cut it short and send
  // another request than the one asked for. Control characters have no
  // place in a URL at all.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return GetError(url, "invalid control character in URL");
    }
  }
  bool fresh = false;
  easy = worker->Acquire(&read_size, &fresh);
  if (!easy) return GetError(url, "curl_easy_init failed");
  CURL* h = easy;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, opt, value);
  };
  if (fresh) {
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_BUFFERSIZE, static_cast<long>(read_size));
    // libcurl gives up connecting after 300 seconds unless told otherwise,
    // and cannot be told "never": this is its longest wait, about 24 days.
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(INT_MAX / 1000));
    // Answers to a proxy's CONNECT are not the service's answer.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &Request::OnHeader);
    set(CURLOPT_WRITEFUNCTION, &Request::OnWrite);
    // Every new TLS connection parsed the whole CA bundle again, and
    // OpenSSL's locks made the threads take turns at it. With OpenSSL the
    // connections take one store read once per process (trust_store.h);
    // libcurl, told of no bundle and no directory, reads nothing itself.
    // Otherwise libcurl keeps the store it read for its multi handle, but
    // only when the store comes from a bundle alone, so the directory,
    // which Debian fills with the bundle's certificates, is left out.
    if (worker->engine->shared_trust_store_) {
      set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
      set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
      set(CURLOPT_SSL_CTX_FUNCTION, &UseSharedTrustStore);
    } else {
      set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    set(CURLOPT_SHARE, worker->share);
  }
  // Requests to a TLS host that no connection has reached yet wait for the
  // first one's handshake, instead of each making its own: over HTTP/2 they
  // then share that connection, and over HTTP/1.1 the further connections
  // resume its session. Every full handshake costs the decoding of the
  // server's certificates, and with OpenSSL 3 that takes locks shared by
  // all threads: hundreds of TLS connections made at once on many cores
  // spent most of their time waiting for each other. Plain HTTP is spoken
  // as HTTP/1.1 here, yet libcurl would wait for an answer before making a
  // second connection to a host, which behind a long round trip delays the
  // list for nothing.
  set(CURLOPT_PIPEWAIT, StartsWithNoCase(url, "https:") ? 1L : 0L);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PRIVATE, this);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEDATA, this);
  if (code != CURLE_OK) {
    // Its options are not known now: it is not to go back to the pool.
    Error err = RequestError(code);
    worker->Release(std::exchange(easy, nullptr), read_size, false);
    return err;
  }
  return Error();
}

Error Engine::Request::RequestError(CURLcode code) {
  const char* where = nullptr;
  if (easy) curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &where);
  std::string_view at = where ? std::string_view(where) : std::string_view(url);
  if (std::optional<std::string> cause =
          HeaderLimitCause(code, errbuf, answered))
    return GetError(at, *cause);
  return GetError(at, errbuf[0] ? errbuf : curl_easy_strerror(code));
}

size_t Engine::Request::OnHeader(char* data, size_t size, size_t n,
                                 void* self) {
  auto* req = static_cast<Request*>(self);
  size_t len = size * n;
  std::string_view line(data, len);
  if (req->answered) return len;  // trailers
  if (line.substr(0, 5) == "HTTP/") {
    ++req->worker->window_answers;
    req->block = Response();
    req->block_has_location = false;
    req->block_chunked = false;
    req->block_has_retry_after = false;
    req->block_retry_after.clear();
    req->block_length_error = Error();
    std::string_view status = StripLineEnd(line);
    size_t sp = status.find(' ');
    req->block.status_text =
        sp == std::string_view::npos ? "" : std::string(status.substr(sp + 1));
  } else if (StripLineEnd(line).empty()) {
    long code = 0;
    curl_easy_getinfo(req->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // interim answer
    if (code >= 300 && code < 400 && req->block_has_location)
      return len;  // followed
    req->answered = true;
    req->block.status = code;
    req->NotePace(code);
    if (req->block_chunked) {
      // The chunks frame the body; a length beside them means nothing.
      req->block.content_length = -1;
    } else if (!req->block_length_error.ok()) {
      // libcurl takes a length it cannot hold for none and reads to the
      // close, which would keep a body cut short as if it were whole.
      req->sink_stage = Result::kNoAnswer;
      req->sink_error = GetError(req->url, req->block_length_error.text());
      return 0;
    }
    req->worker->engine->NoteBody(req->block.content_length);
    if (Error err = req->sink->OnResponse(req->block); !err.ok()) {
      req->sink_stage = Result::kRefused;
      req->sink_error = std::move(err);
      // Stopping here would make libcurl close the connection; a small
      // body is cheaper to read than a new one. Its result stays the
      // refusal, whatever the body does.
      if (!ReadsRefusedBody(code, req->block.content_length,
                            req->block_chunked)) {
        return 0;
      }
      req->draining = true;
      req->drain_until = std::chrono::steady_clock::now() + kRefusedBodyWait;
      req->worker->draining.push_back(req);
    }
  } else if (StartsWithNoCase(line, "location:")) {
    req->block_has_location = !HeaderValue(line).empty();
  } else if (StartsWithNoCase(line, "content-length:")) {
    // After one fault the block's length is not read any further.
    if (req->block_length_error.ok()) {
      req->block_length_error =
          ParseContentLength(HeaderValue(line), &req->block.content_length);
    }
  } else if (StartsWithNoCase(line, "retry-after:")) {
    req->block_has_retry_after = true;
    req->block_retry_after = HeaderValue(line);
  } else if (StartsWithNoCase(line, "transfer-encoding:")) {
    req->block_chunked =
        HeaderValue(line).find("chunked") != std::string_view::npos;
  }
  return len;
}

size_t Engine::Request::OnWrite(char* data, size_t size, size_t n, void* self) {
  auto* req = static_cast<Request*>(self);
  size_t len = size * n;
  // The body of a redirect answer is not the caller's.
  if (!req->answered) return len;
  if (req->sink_stage != Result::kDone) {
    // Nothing of a refused body is the caller's.
    if (!req->draining) return 0;
    req->dropped += static_cast<int64_t>(len);
    return KeepDropping(req->dropped) ? len : 0;
  }
  if (!req->body) {
    req->body.emplace(req->read_size, req->block.content_length,
                      &req->worker->buffers);
  }
  if (!req->body->Add(std::string_view(data, len),
                      [req](std::string_view p) { return req->Deliver(p); })) {
    return 0;
  }
  if (!req->body->empty() && !req->in_undelivered) {
    req->in_undelivered = true;
    req->worker->undelivered.push_back(req);
  }
  return len;
}

void Engine::Request::NotePace(long code) {
  HostPacer& pacer = worker->engine->pacer_;
  // Every answer counts, the good ones before any refusal too: a host that
  // counts a window of requests measures by what it took before refusing.
  if (host.empty()) host = HostOf(url);
  // The host asked, also when a redirect led elsewhere: the next requests
  // go to it, not to where it will send them, so only its pace holds them.
  HostAnswer answer{sent_at, std::chrono::steady_clock::now(), code,
                    block_has_retry_after, std::nullopt};
  if (block_has_retry_after)
    answer.retry_after = ParseRetryAfter(block_retry_after, std::time(nullptr));
  pacer.OnAnswer(host, answer, block.status_text, &ticket);
}

bool Engine::Request::Deliver(std::string_view piece) {
  if (Error err = sink->OnPiece(piece); !err.ok()) {
    sink_stage = Result::kBody;
    sink_error = std::move(err);
    return false;
  }
  return true;
}

void Engine::Request::Finish(CURLcode code) {
  body.reset();
  if (sink_stage != Result::kDone) {
    result = Result{sink_stage, std::move(sink_error)};
  } else if (code != CURLE_OK) {
    result = Result{answered ? Result::kBody : Result::kNoAnswer,
                    RequestError(code)};
  } else if (!answered) {
    // libcurl takes a connection closed after the status line for a whole
    // answer; it is one cut short, and its status is not to be trusted.
    result = Result{Result::kNoAnswer,
                    GetError(url, "the answer ended inside its headers")};
  }
}

}  // namespace quernfeld::http
