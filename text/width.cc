#include "text/width.h"

#include <utf8proc.h>

#include "text/utf8.h"

namespace quernfeld::text {

int CharCells(char32_t c) {
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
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
