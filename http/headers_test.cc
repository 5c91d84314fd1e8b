/*
 * Runs a table of values through ParseContentLength, each row starting from the length that
 * earlier headers left, then tries single lines on HeaderValue and StartsWithNoCase.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quernfeld::http {
namespace {

TEST(HeadersTest, ContentLength) {
  const std::string kInvalid = "invalid Content-Length header in the answer: ";
  // The first length is quoted as the number stored, the second as its text: '007, 8' reports '7'
  // and '8', but '5,  06' reports '5' and '06'.
  const std::string kConflict =
      "conflicting Content-Length headers in the answer: ";
  struct Case {
    const char* value;
    int64_t before;  // what earlier headers of the answer gave, -1 for none
    // Set on failure too, since each list item is stored before the next is read: '5,,5' fails at
    // the empty item and leaves 5.
    int64_t length;  // afterwards
    std::string error;
  } cases[] = {
      {"65536", -1, 65536, ""},
      {"0", -1, 0, ""},
      {" \t42 \t", -1, 42, ""},
      {"007", -1, 7, ""},
      {"9223372036854775807", -1, INT64_MAX, ""},
      {"9223372036854775808", -1, -1, kInvalid + "'9223372036854775808'"},
      {"+5", -1, -1, kInvalid + "'+5'"},
      {"-5", -1, -1, kInvalid + "'-5'"},
      {"", -1, -1, kInvalid + "''"},
      {"  ", -1, -1, kInvalid + "''"},
      {"12a", -1, -1, kInvalid + "'12a'"},
      {"0x10", -1, -1, kInvalid + "'0x10'"},
      {"4 2", -1, -1, kInvalid + "'4 2'"},
      // A list of equal values counts as one; any other list is refused.
      {"5, 5,5", -1, 5, ""},
      {"5, 6", -1, 5, kConflict + "'5' and '6'"},
      {"007, 8", -1, 7, kConflict + "'7' and '8'"},
      {"5,  06", -1, 5, kConflict + "'5' and '06'"},
      {"5,,5", -1, 5, kInvalid + "'5,,5'"},
      {"5,", -1, 5, kInvalid + "'5,'"},
      {"5, x", -1, 5, kInvalid + "'5, x'"},
      // A second header of the answer must agree with the first.
      {"5", 5, 5, ""},
      {"6", 5, 5, kConflict + "'5' and '6'"},
      {"x", 5, 5, kInvalid + "'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "'" << c.value << "' after " << c.before);
    // A copy, because the call both reads the earlier length and overwrites it.
    int64_t length = c.before;
    Error err = ParseContentLength(c.value, &length);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(err.ok(), c.error.empty());
    EXPECT_EQ(length, c.length);
  }
}

TEST(HeadersTest, HeaderValueDropsTheLineEndAndBlanks) {
  EXPECT_EQ(HeaderValue("Content-Length: 42\r\n"), "42");
  // The line end must go before the blanks: trimming stops at a carriage return, so the blanks
  // ahead of it would stay.
  EXPECT_EQ(HeaderValue("Location:\t/next \t\r\n"), "/next");
  EXPECT_EQ(HeaderValue("Location:\r\n"), "");
  EXPECT_EQ(HeaderValue("X: a: b\n"), "a: b");
  EXPECT_TRUE(StartsWithNoCase("CONTENT-length: 1", "content-length:"));
  // Shorter than the prefix, so the size check refuses it before any characters are compared.
  EXPECT_FALSE(StartsWithNoCase("content-len", "content-length:"));
}

}  // namespace
}  // namespace quernfeld::http
