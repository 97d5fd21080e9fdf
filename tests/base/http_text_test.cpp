#include "base/http_text.h"

#include <gtest/gtest.h>

namespace lumaq {
namespace {

TEST(HttpText, TrimTakesOnlySpacesAndTabsFromTheEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {"a", "a"},
      {" \ta b\t ", "a b"},
      {"a\r\n", "a\r\n"},  // line ends are not white space inside a header value
      {"\va\f", "\va\f"},  // nor what the C library also calls space
      {"\xC2\xA0"
       "a",
       "\xC2\xA0"
       "a"},  // nor a no-break space
  };
  for (const Case& c : cases) EXPECT_EQ(trimBlanks(c.in), c.want) << "[" << c.in << "]";
}

TEST(HttpText, CaseIsIgnoredForAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Upgrade", "upgrade", true},
      {"WEBSOCKET", "websocket", true},
      {"max-Age", "MAX-age", true},
      {"upgrade", "upgrades", false},
      {"a", "", false},
      {"@", "`", false},                // the bytes just below 'A' and 'a'
      {"[", "{", false},                // and just past 'Z' and 'z'
      {"\xC3\x89", "\xC3\xA9", false},  // É and é are other letters, whatever the locale
      {"\xC9", "\xE9", false},          // so are their Latin-1 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
  EXPECT_EQ(lowerAscii("Example.COM:8080\xC9"), "example.com:8080\xC9");
}

}  // namespace
}  // namespace lumaq
