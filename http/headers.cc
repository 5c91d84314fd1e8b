// Content-Length, read as the engine threads do for every answer that
// announces one.
#include "http/headers.h"

#include <time.h>

#include <charconv>
#include <limits>
#include <string>

namespace quernfeld::http {

Error ParseContentLength(std::string_view value, int64_t* length) {
  value = TrimBlanks(value);
  for (std::string_view rest = value;;) {
    size_t comma = rest.find(',');
    std::string_view v = TrimBlanks(rest.substr(0, comma));
    int64_t got = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), got);
    // from_chars takes a minus sign, which no length has.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() ||
        v[0] < '0' || v[0] > '9') {
      return Error::Msg("invalid Content-Length header in the answer: '" +
                        std::string(value) + "'");
    }
    if (*length >= 0 && *length != got) {
      return Error::Msg("conflicting Content-Length headers in the answer: '" +
                        std::to_string(*length) + "' and '" + std::string(v) +
                        "'");
    }
    *length = got;
    if (comma == std::string_view::npos) return Error();
    rest.remove_prefix(comma + 1);
  }
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::time_t now) {
  value = TrimBlanks(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t count = 0;
    auto [end, ec] =
        std::from_chars(value.data(), value.data() + value.size(), count);
    if (ec == std::errc::result_out_of_range)
      count = std::numeric_limits<int64_t>::max();
    return std::chrono::seconds(count);
  }
  // The preferred form first, then the two obsolete ones that recipients
  // still take. The program never sets a locale, so strptime reads the
  // English day and month names of the C locale.
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // Sun, 06 Nov 1994 08:49:37 GMT
      "%A, %d-%b-%y %H:%M:%S GMT",  // Sunday, 06-Nov-94 08:49:37 GMT
      "%a %b %e %H:%M:%S %Y",       // Sun Nov  6 08:49:37 1994
  };
  std::string text(value);
  for (const char* form : kForms) {
    struct tm tm = {};
    const char* end = strptime(text.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    std::time_t at = timegm(&tm);
    if (at == -1) continue;
    return std::chrono::seconds(at > now ? at - now : 0);
  }
  return std::nullopt;
}

}  // namespace quernfeld::http
