// Whether the body of an answer that its sink refused is read and dropped,
// so that libcurl keeps the connection for the next request, or cut, which
// closes it. A plain rule of the answer's headers and of what has been
// dropped so far; the request (request.h) applies it. Pure, thread-safe.
//
// A refused answer is mostly a 404 of a dead link or a 429 or 503 of a
// limit, with a body of a few hundred bytes. Cutting it cost a new
// connection each time, over TLS a new handshake: a list with a third of
// its links refused opened several times the connections of the same list
// with none refused.
#ifndef QUERNFELD_HTTP_REFUSAL_H_
#define QUERNFELD_HTTP_REFUSAL_H_

#include <chrono>
#include <cstdint>

namespace quernfeld::http {

// The most of a refused body that is read. Error pages and the answers of
// limits and gateways are well under it; a body this small comes in the
// first flight after the headers (about a fresh connection's congestion
// window, and one TLS record), mostly in the same read as the headers,
// so reading it costs no round trip, and far less than a handshake.
constexpr int64_t kRefusedBodyMax = 16 << 10;

// How long a refused body may take to end once its headers are in. A small
// body that has not come by then is a server that stalls: keeping the
// request waiting on it would hold the download for good, where cutting
// fails it at once, as it always did.
constexpr std::chrono::milliseconds kRefusedBodyWait{1000};

// Whether a refused answer with status `status`, an announced body
// `length` (-1 for none) and chunks or not is read to its end: an announced
// body up to kRefusedBodyMax, chunks (while they stay under it, see
// KeepDropping), and the answers that have no body by HTTP's rule. A body
// that runs to the close leaves no connection to keep, and one announced
// larger costs more to read than a new connection.
constexpr bool ReadsRefusedBody(long status, int64_t length, bool chunked) {
  if (status == 204 || status == 304) return true;
  if (chunked) return true;
  return length >= 0 && length <= kRefusedBodyMax;
}

// Whether a refused body of which `dropped` bytes have come so far is read
// on: chunks that run past kRefusedBodyMax are cut there.
constexpr bool KeepDropping(int64_t dropped) {
  return dropped <= kRefusedBodyMax;
}

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_REFUSAL_H_
