// How many terminal cells text takes: a wide East Asian character takes two,
// a combining mark none but a spacing one (a vowel sign) one, as terminals
// count them. The widths come from utf8proc's tables, which follow each
// Unicode release. Text is split into characters as text::DecodeRune does;
// an invalid byte counts as U+FFFD.
// Pure and thread-safe.
#ifndef QUERNFELD_TEXT_WIDTH_H_
#define QUERNFELD_TEXT_WIDTH_H_

#include <cstddef>
#include <string_view>

namespace quernfeld::text {

// The cells that `c` takes: 0, 1 or 2.
int CharCells(char32_t c);

// The cells that `s` takes.
int Cells(std::string_view s);

// The length in bytes of the longest prefix of `s` that takes at most
// `cells` cells. It never splits a character, and it keeps the marks of no
// width that follow the last character kept, since they belong to it.
size_t PrefixInCells(std::string_view s, int cells);

}  // namespace quernfeld::text

#endif  // QUERNFELD_TEXT_WIDTH_H_
