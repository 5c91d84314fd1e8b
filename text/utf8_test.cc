#include "text/utf8.h"

#include <gtest/gtest.h>

#include "text/width.h"

namespace quernfeld::text {
namespace {

TEST(Utf8Test, DecodeRuneTakesInvalidBytesOneAtATime) {
  struct Case {
    std::string in;
    char32_t value;
    size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE3\x80\x80", 0x3000, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", kReplacement, 3},      // a real U+FFFD
      {"\xC0\x80", kReplacement, 1},          // overlong
      {"\xED\xA0\x80", kReplacement, 1},      // surrogate
      {"\xF4\x90\x80\x80", kReplacement, 1},  // past U+10FFFF
      {"\xE3\x80", kReplacement, 1},          // cut short
      {"\x80", kReplacement, 1},
  };
  for (const Case& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.value, c.value) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
  }
}

TEST(Utf8Test, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  link\t", "link"},
      {"\xC2\xA0link\xE3\x80\x80", "link"},              // U+00A0, U+3000
      {"\xE2\x80\x80 a b \xE2\x80\x8A\x0B\x0C", "a b"},  // U+2000, U+200A
      {"\xC2\x85x\xE2\x80\xA8\xE2\x80\xAF", "x"},  // U+0085, U+2028, U+202F
      {"\xEF\xBB\xBFlink", "\xEF\xBB\xBFlink"},    // a BOM is no space
      {"\xFF link \xFF", "\xFF link \xFF"},        // nor an invalid byte
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // U+200B is not White_Space
      {" \t\r ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Utf8Test, ReplaceControlsKeepsTabAndInvalidBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain title", "plain title"},
      {"a\tb", "a\tb"},
      {"\x1B[2Jx", "\xEF\xBF\xBD[2Jx"},
      {"line\nnext\r", "line\xEF\xBF\xBDnext\xEF\xBF\xBD"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"\x7F", "\xEF\xBF\xBD"},
      {"\xC2\x9B"
       "31m",
       "\xEF\xBF\xBD"
       "31m"},  // C1 CSI
      {"\xC2\xA0\xFF", "\xC2\xA0\xFF"},
      // Lone bytes that an 8-bit terminal reads as C1 controls go; other
      // invalid bytes stay.
      {"x\x9B"
       "2Jy",
       "x\xEF\xBF\xBD"
       "2Jy"},
      {"\x80\x9F\xA0\xE0\x9B", "\xEF\xBF\xBD\xEF\xBF\xBD\xA0\xE0\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceControls(c.in), c.want) << c.in;
}

TEST(WidthTest, CellsAsATerminalCountsThem) {
  struct Case {
    std::string in;
    int cells;
  } cases[] = {
      {"", 0},
      {"Cats...", 7},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},  // two CJK ideographs
      {"e\xCC\x81", 1},                 // e and a combining acute
      // Devanagari: vowel signs that take a cell of their own (spacing
      // marks), and a virama that takes none.
      {"हिन्दी समाचार", 12},
      {"\xFF", 1},  // an invalid byte shows as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(Cells(c.in), c.cells) << c.in;

  // Prefixes never split a character and keep the marks of the last one.
  std::string mixed =
      "a\xE6\x97\xA5"
      "e\xCC\x81"
      "b";
  EXPECT_EQ(PrefixInCells(mixed, 0), 0u);
  EXPECT_EQ(PrefixInCells(mixed, 1), 1u);
  EXPECT_EQ(PrefixInCells(mixed, 2), 1u) << "the wide one does not fit";
  EXPECT_EQ(PrefixInCells(mixed, 3), 4u);
  EXPECT_EQ(PrefixInCells(mixed, 4), 7u) << "the mark comes along";
  EXPECT_EQ(PrefixInCells(mixed, 9), mixed.size());
}

TEST(Utf8Test, ToValidMapsCharactersBack) {
  std::vector<size_t> origin;
  std::string s = "a\xFF\xC3\xA9z";
  std::string valid = ToValid(s, &origin);
  EXPECT_EQ(valid, "a\xEF\xBF\xBD\xC3\xA9z");
  // Offsets of the result: a, then three bytes of U+FFFD, two of é, z, end.
  EXPECT_EQ(origin, (std::vector<size_t>{0, 1, 1, 1, 2, 2, 4, 5}));
}

}  // namespace
}  // namespace quernfeld::text
