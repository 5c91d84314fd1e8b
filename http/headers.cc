// Content-Length, read as the engine threads do for every answer that
// announces one.
#include "http/headers.h"

#include <charconv>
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

}  // namespace quernfeld::http
