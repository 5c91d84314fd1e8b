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

inline size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += text::DecodeRune(s.substr(i)).size;
  return n;
}

}  // namespace quernfeld::fuzz

#endif  // QUERNFELD_FUZZ_FUZZ_CHECK_H_
