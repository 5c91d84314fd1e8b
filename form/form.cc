/*
 * Decode cuts the text into pieces, runs the key and value of each through Unescape and gathers
 * them in a map of its own, which replaces the caller's only once the last piece has succeeded.
 * Unescape hands the bytes of a bad escape to Quote for the error text, and Quote asks IsPrint
 * which characters may stand as they are. First reads a finished map and relies on Decode never
 * storing a key with an empty list.
 */
#include "form/form.h"

#include <cstdio>

#include "text/utf8.h"

namespace quernfeld::form {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error Unescape(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c != '%') {
      out->push_back(c);
    } else {
      // A digit past the end counts as -1, just like a byte that is no hex digit, so "%4" at the
      // end of the text fails with hi 4 and lo -1.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error::Msg("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out->push_back(static_cast<char>(hi * 16 + lo));
      // Steps over the two digits, the loop's own increment over the "%". Decoded bytes are not
      // looked at again: "%2541" gives "%41", not "A".
      i += 2;
    }
  }
  return Error();
}

// Printable in the sense of letters, marks, numbers, punctuation, symbols and
// the ASCII space. Only characters of up to two UTF-8 bytes ever reach here
// (an escape error quotes at most three bytes), so the table covers the range
// up to U+07FF: its controls, format characters and unassigned points.
bool IsPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  static constexpr struct {
    char32_t first, last;
  } kNotPrintable[] = {
      {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0378, 0x0379}, {0x0380, 0x0383},
      {0x038B, 0x038B}, {0x038D, 0x038D}, {0x03A2, 0x03A2}, {0x0530, 0x0530},
      {0x0557, 0x0558}, {0x058B, 0x058C}, {0x0590, 0x0590}, {0x05C8, 0x05CF},
      {0x05EB, 0x05EE}, {0x05F5, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
      {0x070E, 0x070F}, {0x074B, 0x074C}, {0x07B2, 0x07BF}, {0x07FB, 0x07FC},
  };
  // Both ends of a range are inside it: U+00A0 is caught by the first one.
  for (const auto& range : kNotPrintable) {
    if (c >= range.first && c <= range.last) return false;
  }
  // Past U+07FF: treat as printable; see above for why it never matters.
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The longest escape, "\U" with eight digits and the NUL, takes 11 bytes.
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s.substr(i));
    // The size tells a byte that is not valid UTF-8 from a replacement character really in the
    // text, which takes more than one byte.
    if (r.size == 1 && r.value == text::kReplacement) {
      // Without the cast, a signed char of 0xFF would widen to a negative int and print as
      // ffffffff.
      std::snprintf(buf, sizeof buf, "\\x%02x",
                    static_cast<unsigned char>(s[i]));
      out.append(buf);
    } else if (r.value == '"' || r.value == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.value));
    } else if (IsPrint(r.value)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (r.value) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (r.value < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x",
                          static_cast<unsigned>(r.value));
          } else if (r.value < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x",
                          static_cast<unsigned>(r.value));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x",
                          static_cast<unsigned>(r.value));
          }
          out.append(buf);
      }
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

Error Decode(std::string_view text, Values* out) {
  Values values;
  std::string key;
  std::string value;
  while (!text.empty()) {
    // Cuts before unescaping, so that a "%26" or "%3D" inside a value becomes data and not a
    // separator.
    size_t cut = text.find_first_of("&;");
    std::string_view piece = text.substr(0, cut);
    // The last piece needs its own case: npos + 1 wraps to 0, so substr would give the same text
    // again and the loop would never end.
    text = cut == std::string_view::npos ? std::string_view()
                                         : text.substr(cut + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view raw_value = eq == std::string_view::npos
                                     ? std::string_view()
                                     : piece.substr(eq + 1);
    if (Error err = Unescape(piece.substr(0, eq), &key); !err.ok()) return err;
    if (Error err = Unescape(raw_value, &value); !err.ok()) return err;
    // The list is created and filled in one step, which keeps every key with at least one value.
    values[key].push_back(value);
  }
  *out = std::move(values);
  return Error();
}

const std::string& First(const Values& values, std::string_view key) {
  // Static because a reference is returned, which must outlive the call.
  static const std::string kEmpty;
  auto it = values.find(key);
  return it == values.end() ? kEmpty : it->second.front();
}

}  // namespace quernfeld::form
