#include "text/cut.h"

#include <utf8proc.h>

#include "text/utf8.h"

namespace quernfeld::text {

size_t PrefixInBytes(std::string_view s, size_t bytes) {
  if (s.size() <= bytes) return s.size();
  size_t kept = 0;       // the last boundary of user-perceived characters
  size_t kept_code = 0;  // the last boundary of code points
  utf8proc_int32_t state = 0;
  Rune prev = DecodeRune(s);
  for (size_t i = prev.size; i <= bytes && i < s.size();) {
    kept_code = i;
    Rune next = DecodeRune(s.substr(i));
    // A lone invalid byte joins nothing, whatever follows it.
    bool invalid = (prev.size == 1 && prev.value == kReplacement) ||
                   (next.size == 1 && next.value == kReplacement);
    if (invalid) {
      state = 0;
      kept = i;
    } else if (utf8proc_grapheme_break_stateful(
                   static_cast<utf8proc_int32_t>(prev.value),
                   static_cast<utf8proc_int32_t>(next.value), &state)) {
      kept = i;
    }
    prev = next;
    i += next.size;
  }
  // A first character longer than `bytes` (a letter under hundreds of
  // marks) is cut between its code points rather than dropped whole.
  return kept > 0 ? kept : kept_code;
}

}  // namespace quernfeld::text
