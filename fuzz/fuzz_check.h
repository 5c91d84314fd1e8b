// Checks for fuzz targets: a broken property aborts, so that libFuzzer keeps
// the input that broke it.
#ifndef QUERNFELD_FUZZ_FUZZ_CHECK_H_
#define QUERNFELD_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "text/utf8.h"

namespace quernfeld::fuzz {

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

// Splits a fuzz input in two at its first NUL byte (the second part empty
// when there is none).
inline void Split(std::string_view in, std::string_view* a,
                  std::string_view* b) {
  size_t cut = in.find('\0');
  *a = in.substr(0, cut);
  *b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
}

inline size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += text::DecodeRune(s.substr(i)).size;
  return n;
}

}  // namespace quernfeld::fuzz

#endif  // QUERNFELD_FUZZ_FUZZ_CHECK_H_
