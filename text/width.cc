#include "text/width.h"

#include <utf8proc.h>

#include "text/utf8.h"

namespace quernfeld::text {

int CharCells(char32_t c) {
  const auto code = static_cast<utf8proc_int32_t>(c);
  // utf8proc gives the spacing marks (Devanagari's vowel signs, say) no
  // width, as marks; terminals and tmux (glibc's wcwidth) draw each in a
  // cell of its own, and a line counted short by them wraps.
  // Four of them stand among wide characters and take two.
  if (utf8proc_category(code) == UTF8PROC_CATEGORY_MC) {
    const bool wide =
        (c >= 0x302E && c <= 0x302F) || (c >= 0x16FF0 && c <= 0x16FF1);
    return wide ? 2 : 1;
  }
  return utf8proc_charwidth(code);
}

int Cells(std::string_view s) {
  int cells = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    cells += CharCells(r.value);
    i += r.size;
  }
  return cells;
}

size_t PrefixInCells(std::string_view s, int cells) {
  int used = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    used += CharCells(r.value);
    if (used > cells) return i;
    i += r.size;
  }
  return s.size();
}

}  // namespace quernfeld::text
