// Error: the outcome of an operation that can fail. Empty means success;
// otherwise it carries one line of text for the log. Cheap to move, safe to
// copy; values are not shared between threads while being changed.
#ifndef QUERNFELD_UTIL_ERROR_H_
#define QUERNFELD_UTIL_ERROR_H_

#include <string>
#include <string_view>

namespace quernfeld {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A failure with the given text.
  static Error Msg(std::string text) { return Error(std::move(text)); }

  // A failure of a file operation: "op path: description", the description
  // being the system's text for `errnum` as ErrnoText gives it; with no
  // path, "op: description".
  static Error Errno(std::string_view op, std::string_view path, int errnum);

  bool ok() const { return !failed_; }
  const std::string& text() const { return text_; }

  // A failure whose text is `prefix` followed by this error's text; success
  // stays success.
  Error Prefix(std::string_view prefix) const;

 private:
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  bool failed_ = false;
  std::string text_;
};

// The system's description of `errnum`, with its first letter in lower case
// unless the text begins with an abbreviation ("input/output error", but
// "RPC version wrong").
std::string ErrnoText(int errnum);

}  // namespace quernfeld

#endif  // QUERNFELD_UTIL_ERROR_H_
