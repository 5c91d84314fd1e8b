// The pieces of an answer's header lines that are plain text: a line's
// name and value, and the Content-Length, read apart from libcurl so that
// tests reach them. Run on the engine thread of the request whose line it
// is; nothing here keeps state.
#ifndef QUERNFELD_HTTP_HEADERS_H_
#define QUERNFELD_HTTP_HEADERS_H_

#include <strings.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace quernfeld::http {

inline bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

inline std::string_view StripLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// `v` without spaces and tabs at either end.
inline std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

// The value of the header line `line`, which has a colon: what follows it,
// without the line end and the blanks around.
inline std::string_view HeaderValue(std::string_view line) {
  return TrimBlanks(StripLineEnd(line.substr(line.find(':') + 1)));
}

// Reads the value of a Content-Length header into `*length`, which holds
// the length that the answer's earlier Content-Length headers gave, -1 for
// none. The value is digits, blanks around them aside, or a comma-separated
// list of such, and every length must equal the others: a list of equal
// values counts as one. Fails, saying what is wrong, on anything else;
// `*length` then keeps the lengths read before the fault.
Error ParseContentLength(std::string_view value, int64_t* length);

// The wait that a Retry-After value asks for, at the wall-clock time `now`:
// a count of seconds (digits only; one too large to hold reads as the
// longest wait there is), or an HTTP date, in any of the three forms that
// HTTP has had, less `now` (a date gone by asks for no wait). None for
// anything else: a negative count, a fraction, garbage.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::time_t now);

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_HEADERS_H_
