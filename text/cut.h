// Cutting text to a length in bytes without breaking a character apart: a
// file name has a limit in bytes, and a title cut there must still read as
// text. The boundaries are Unicode's user-perceived characters (extended
// grapheme clusters) from utf8proc's tables, so that a combining mark stays
// with its base, and an emoji sequence, a flag or a Hangul syllable made of
// jamo stays whole. An invalid byte is a character of its own. Pure and
// thread-safe.
#ifndef QUERNFELD_TEXT_CUT_H_
#define QUERNFELD_TEXT_CUT_H_

#include <cstddef>
#include <string_view>

namespace quernfeld::text {

// The length of the longest prefix of `s` that is at most `bytes` long and
// ends between two user-perceived characters; `s.size()` when it fits. When
// even the first one is longer, the prefix ends between two code points
// instead, so that a cut never gives nothing where something fits.
size_t PrefixInBytes(std::string_view s, size_t bytes);

}  // namespace quernfeld::text

#endif  // QUERNFELD_TEXT_CUT_H_
