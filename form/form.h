// Decoding of URL-encoded forms ("a=1&b=x+y;c=%41"), as the video service
// sends its answers. Pure and thread-safe.
#ifndef QUERNFELD_FORM_FORM_H_
#define QUERNFELD_FORM_FORM_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quernfeld::form {

// Each key with its values in the order of the text. A key is present only
// with at least one value.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Decodes `text` into `*out` (replacing what it held). Pairs are separated by
// "&" and ";", empty pieces skipped; a piece splits at its first "="; "+" is
// a space and "%XY" the byte 0xXY. A "%" without two hex digits fails the
// whole form with the error "invalid URL escape " and the quoted bytes, for
// the first such "%" in the text; `*out` is then left as it was.
Error Decode(std::string_view text, Values* out);

// The first value of `key`, or the empty text when it is missing.
const std::string& First(const Values& values, std::string_view key);

// `s` in double quotes, with '"' and '\' escaped and every byte or character
// that is not printable written as a backslash escape.
std::string Quote(std::string_view s);

}  // namespace quernfeld::form

#endif  // QUERNFELD_FORM_FORM_H_
