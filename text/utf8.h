// UTF-8 text helpers. A byte that does not start a valid UTF-8 sequence is
// read as one character, U+FFFD, one byte long, so every byte string splits
// into characters and nothing is ever rejected. All functions are pure and
// thread-safe.
#ifndef QUERNFELD_TEXT_UTF8_H_
#define QUERNFELD_TEXT_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quernfeld::text {

constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;  // kReplacement for an invalid byte
  size_t size;     // bytes taken from the input, 1 to 4
};

// The character at the start of `s`, which must not be empty.
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `c` to `out`.
void AppendRune(std::string* out, char32_t c);

// Whether `c` has the Unicode White_Space property.
bool IsSpace(char32_t c);

// Whether `c` is a C0 control (tab included), DEL or a C1 control: the
// characters that a terminal takes as commands.
bool IsControl(char32_t c);

// `s` without the white space at either end. Invalid bytes are not space.
std::string_view TrimSpace(std::string_view s);

// `s` with every C0 control except tab, DEL, every C1 control and every lone
// byte of 0x80 to 0x9F replaced by U+FFFD, so that outside text cannot steer
// a terminal. Other bytes, invalid ones included, stay as they are.
std::string ReplaceControls(std::string_view s);

// `s` with every invalid byte replaced by the encoding of U+FFFD. When
// `origin` is given, it receives, for each byte offset of the result and for
// its end, the offset in `s` where that character began, so that a range of
// whole characters in the result maps back to the bytes of `s`.
std::string ToValid(std::string_view s, std::vector<size_t>* origin);

}  // namespace quernfeld::text

#endif  // QUERNFELD_TEXT_UTF8_H_
