/*
 * Drives Decode with whole forms and compares the complete map or the exact error text. Quote has
 * no test of its own here: the malformed escapes cover its output, from plain ASCII to control
 * characters and broken UTF-8.
 */
#include "form/form.h"

#include <gtest/gtest.h>

namespace quernfeld::form {
namespace {

TEST(FormTest, Decodes) {
  Values v;
  ASSERT_TRUE(Decode("a=1&b=x+y;c=%41%3d&&a=2;;flag&e=&=z", &v).ok());
  EXPECT_EQ(v, (Values{{"a", {"1", "2"}},
                       {"b", {"x y"}},
                       {"c", {"A="}},
                       {"flag", {""}},
                       {"e", {""}},
                       {"", {"z"}}}));
  EXPECT_EQ(First(v, "a"), "1");
  EXPECT_EQ(First(v, "missing"), "");
}

TEST(FormTest, DecodedBytesAreNotValidated) {
  Values v;
  ASSERT_TRUE(Decode("t=%FF%00%2B", &v).ok());
  // The length is given because the literal holds a NUL, at which the text would otherwise end.
  // "%2B" stays a plus sign: only a literal "+" becomes a space.
  EXPECT_EQ(First(v, "t"), std::string("\xFF\0+", 3));
}

TEST(FormTest, MalformedEscapeFailsTheWholeForm) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"a=%", R"(invalid URL escape "%")"},
      {"a=%4", R"(invalid URL escape "%4")"},
      {"a=%zz1", R"(invalid URL escape "%zz")"},
      {"a=%4g&b=%zz", R"(invalid URL escape "%4g")"},
      {"%zz=%yy", R"(invalid URL escape "%zz")"},  // the key comes first
      {"ok=1&a=%%41", R"(invalid URL escape "%%4")"},
      {"a=%\"\\", R"(invalid URL escape "%\"\\")"},
      {"a=%\n\x01", R"(invalid URL escape "%\n\x01")"},
      {"a=%\xFF", R"(invalid URL escape "%\xff")"},
      {"a=%\xC3\xA9", "invalid URL escape \"%\xC3\xA9\""},
      {"a=%\xC3", R"(invalid URL escape "%\xc3")"},
      {"a=%\xC2\xA0", R"(invalid URL escape "%\u00a0")"},
      {"a=%\x7F", R"(invalid URL escape "%\x7f")"},
  };
  for (const Case& c : cases) {
    // Starts with an entry, so that a failing Decode that cleared the map or stored the pairs
    // before the bad one, such as "ok=1", would show.
    Values v{{"kept", {"1"}}};
    Error err = Decode(c.in, &v);
    EXPECT_EQ(err.text(), c.error) << c.in;
    EXPECT_EQ(v, (Values{{"kept", {"1"}}})) << c.in;
  }
}

}  // namespace
}  // namespace quernfeld::form
