/*
 * Builds the one-line texts of failures: Errno joins operation, path and the text from ErrnoText,
 * and Prefix returns a new error, leaving its own unchanged.
 */
#include "util/error.h"

#include <string.h>

#include <cctype>

namespace quernfeld {

Error Error::Errno(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ");
  text.append(ErrnoText(errnum));
  return Error(std::move(text));
}

Error Error::Prefix(std::string_view prefix) const {
  if (ok()) return Error();
  std::string text(prefix);
  text.append(text_);
  return Error(std::move(text));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns its text, not always in `buf`.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // The second letter decides: "RPC version wrong" has 'P' there and stays as it is, "No such
  // file" has 'o' and gets a small 'n'.
  bool abbreviation =
      text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]));
  if (!text.empty() && !abbreviation) {
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace quernfeld
