/*
 * Decodes and encodes UTF-8 and builds the text helpers on that. TrimSpace, ReplaceControls and
 * ToValid walk their input with DecodeRune and advance by the size it returns, which is at least
 * 1, so their loops end. Size 1 together with kReplacement marks an invalid byte; a real U+FFFD in
 * the input has size 3.
 */
#include "text/utf8.h"

namespace quernfeld::text {

Rune DecodeRune(std::string_view s) {
  const Rune invalid{kReplacement, 1};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](size_t i) {
    return i < s.size() && (byte(i) & 0xC0) == 0x80;
  };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t size;
  char32_t c;
  // The least value that needs this many bytes; anything smaller is overlong: C0 80 gives 0, below
  // 0x80.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  for (size_t i = 1; i < size; ++i) {
    // A failure takes only the first byte: E3 80 at the end of the input becomes two invalid
    // characters.
    if (!continuation(i)) return invalid;
    // Each continuation byte adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 gives 0xE9.
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (c < min || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return invalid;
  return {c, size};
}

void AppendRune(std::string* out, char32_t c) {
  auto put = [&](unsigned v) { out->push_back(static_cast<char>(v)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+FFFD takes this branch: 0xF, 0x3F and 0x3D become EF BF BD.
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsControl(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    // An invalid byte decodes as U+FFFD, which is not space.
    if (!IsSpace(r.value)) {
      // `begin` still at s.size() means that only space was seen so far, since no character starts
      // there.
      if (begin == s.size()) begin = i;
      end = i + r.size;
    }
    i += r.size;
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::string ReplaceControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    // A lone byte of 0x80 to 0x9F is not UTF-8, but a terminal in 8-bit
    // mode reads it as a C1 control: 0x9B is CSI.
    unsigned char b0 = static_cast<unsigned char>(s[i]);
    // The two-byte form C2 9B decodes to U+009B, which IsControl catches; only the lone byte, read
    // as U+FFFD, needs this test.
    bool lone_c1 = r.size == 1 && b0 >= 0x80 && b0 <= 0x9F;
    if ((IsControl(r.value) && r.value != '\t') || lone_c1) {
      AppendRune(&out, kReplacement);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string ToValid(std::string_view s, std::vector<size_t>* origin) {
  std::string out;
  out.reserve(s.size());
  if (origin) origin->clear();
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    size_t before = out.size();
    if (r.value == kReplacement && r.size == 1) {
      AppendRune(&out, kReplacement);
    } else {
      out.append(s.substr(i, r.size));
    }
    // One entry for each byte just written: an invalid byte at offset 1 grows to three bytes and
    // adds 1, 1, 1.
    if (origin) origin->insert(origin->end(), out.size() - before, i);
    i += r.size;
  }
  if (origin) origin->push_back(s.size());
  return out;
}

}  // namespace quernfeld::text
