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
  if (easy_) runner_->Release(easy_, read_size_, true);
}

Error Engine::Request::Setup(RequestRunner* runner) {
  runner_ = runner;
  sent_at_ = std::chrono::steady_clock::now();
  // libcurl takes the URL as a C string: a NUL would cut it short and send
  // another request than the one asked for. Control characters have no
  // place in a URL at all.
  for (char c : url_) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return GetError(url_, "invalid control character in URL");
    }
  }
  bool fresh = false;
  easy_ = runner_->Acquire(&read_size_, &fresh);
  if (!easy_) return GetError(url_, "curl_easy_init failed");
  CURL* h = easy_;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, opt, value);
  };
  if (fresh) code = SetHandleOptions();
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
  set(CURLOPT_PIPEWAIT, StartsWithNoCase(url_, "https:") ? 1L : 0L);
  set(CURLOPT_URL, url_.c_str());
  set(CURLOPT_PRIVATE, this);
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEDATA, this);
  if (code != CURLE_OK) {
    // Its options are not known now: it is not to go back to the pool.
    Error err = RequestError(code);
    runner_->Release(std::exchange(easy_, nullptr), read_size_, false);
    return err;
  }
  return Error();
}

CURLcode Engine::Request::SetHandleOptions() {
  CURL* h = easy_;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_BUFFERSIZE, static_cast<long>(read_size_));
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
  if (runner_->shared_trust_store()) {
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &UseSharedTrustStore);
  } else {
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  set(CURLOPT_SHARE, runner_->share());
  return code;
}

Error Engine::Request::RequestError(CURLcode code) {
  const char* where = nullptr;
  if (easy_) curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &where);
  std::string_view at =
      where ? std::string_view(where) : std::string_view(url_);
  if (std::optional<std::string> cause =
          HeaderLimitCause(code, errbuf_, answered_))
    return GetError(at, *cause);
  return GetError(at, errbuf_[0] ? errbuf_ : curl_easy_strerror(code));
}

size_t Engine::Request::OnHeader(char* data, size_t size, size_t n,
                                 void* self) {
  auto* req = static_cast<Request*>(self);
  size_t len = size * n;
  std::string_view line(data, len);
  if (req->answered_) return len;  // trailers
  if (line.substr(0, 5) == "HTTP/") {
    req->BeginBlock(line);
  } else if (StripLineEnd(line).empty()) {
    return req->EndBlock(len);
  } else {
    req->HeaderLine(line);
  }
  return len;
}

void Engine::Request::BeginBlock(std::string_view status_line) {
  runner_->OnStatusLine();
  block_ = Response();
  block_has_location_ = false;
  block_chunked_ = false;
  block_has_retry_after_ = false;
  block_retry_after_.clear();
  block_length_error_ = Error();
  std::string_view status = StripLineEnd(status_line);
  size_t sp = status.find(' ');
  block_.status_text =
      sp == std::string_view::npos ? "" : std::string(status.substr(sp + 1));
}

size_t Engine::Request::EndBlock(size_t len) {
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return len;  // interim answer
  if (code >= 300 && code < 400 && block_has_location_) return len;  // followed
  answered_ = true;
  block_.status = code;
  NotePace(code);
  if (block_chunked_) {
    // The chunks frame the body; a length beside them means nothing.
    block_.content_length = -1;
  } else if (!block_length_error_.ok()) {
    // libcurl takes a length it cannot hold for none and reads to the
    // close, which would keep a body cut short as if it were whole.
    sink_stage_ = Result::kNoAnswer;
    sink_error_ = GetError(url_, block_length_error_.text());
    return 0;
  }
  runner_->OnBodyLength(block_.content_length);
  if (Error err = sink_->OnResponse(block_); !err.ok()) {
    sink_stage_ = Result::kRefused;
    sink_error_ = std::move(err);
    // Stopping here would make libcurl close the connection; a small
    // body is cheaper to read than a new one. Its result stays the
    // refusal, whatever the body does.
    if (!ReadsRefusedBody(code, block_.content_length, block_chunked_)) {
      return 0;
    }
    draining_ = true;
    drain_until_ = std::chrono::steady_clock::now() + kRefusedBodyWait;
    runner_->Drain(this);
  }
  return len;
}

void Engine::Request::HeaderLine(std::string_view line) {
  if (StartsWithNoCase(line, "location:")) {
    block_has_location_ = !HeaderValue(line).empty();
  } else if (StartsWithNoCase(line, "content-length:")) {
    // After one fault the block's length is not read any further.
    if (block_length_error_.ok()) {
      block_length_error_ =
          ParseContentLength(HeaderValue(line), &block_.content_length);
    }
  } else if (StartsWithNoCase(line, "retry-after:")) {
    block_has_retry_after_ = true;
    block_retry_after_ = HeaderValue(line);
  } else if (StartsWithNoCase(line, "transfer-encoding:")) {
    block_chunked_ =
        HeaderValue(line).find("chunked") != std::string_view::npos;
  }
}

size_t Engine::Request::OnWrite(char* data, size_t size, size_t n, void* self) {
  auto* req = static_cast<Request*>(self);
  size_t len = size * n;
  // The body of a redirect answer is not the caller's.
  if (!req->answered_) return len;
  if (req->sink_stage_ != Result::kDone) {
    // Nothing of a refused body is the caller's.
    if (!req->draining_) return 0;
    req->dropped_ += static_cast<int64_t>(len);
    return KeepDropping(req->dropped_) ? len : 0;
  }
  if (!req->body_) {
    req->body_.emplace(req->read_size_, req->block_.content_length,
                       req->runner_->buffers());
  }
  if (!req->body_->Add(std::string_view(data, len),
                       [req](std::string_view p) { return req->Deliver(p); })) {
    return 0;
  }
  if (!req->body_->empty() && !req->in_undelivered_) {
    req->in_undelivered_ = true;
    req->runner_->Undelivered(req);
  }
  return len;
}

void Engine::Request::NotePace(long code) {
  // Every answer counts, the good ones before any refusal too: a host that
  // counts a window of requests measures by what it took before refusing.
  // The host asked, also when a redirect led elsewhere: the next requests
  // go to it, not to where it will send them, so only its pace holds them.
  HostAnswer answer{sent_at_, std::chrono::steady_clock::now(), code,
                    block_has_retry_after_, std::nullopt};
  if (block_has_retry_after_)
    answer.retry_after =
        ParseRetryAfter(block_retry_after_, std::time(nullptr));
  runner_->OnAnswer(host(), answer, block_.status_text, &ticket_);
}

bool Engine::Request::Deliver(std::string_view piece) {
  if (Error err = sink_->OnPiece(piece); !err.ok()) {
    sink_stage_ = Result::kBody;
    sink_error_ = std::move(err);
    return false;
  }
  return true;
}

void Engine::Request::Finish(CURLcode code) {
  finished_ = true;
  body_.reset();
  if (sink_stage_ != Result::kDone) {
    result_ = Result{sink_stage_, std::move(sink_error_)};
  } else if (code != CURLE_OK) {
    result_ = Result{answered_ ? Result::kBody : Result::kNoAnswer,
                     RequestError(code)};
  } else if (!answered_) {
    // libcurl takes a connection closed after the status line for a whole
    // answer; it is one cut short, and its status is not to be trusted.
    result_ = Result{Result::kNoAnswer,
                     GetError(url_, "the answer ended inside its headers")};
  }
}

}  // namespace quernfeld::http
