/*
 * Pins down which links externalURL lets through, the exact error text for the others, and how
 * quotedText writes the link inside that text. The refusal loop builds its expectation with
 * quotedText itself, so the quoting also has a table of literal strings at the end; a change in
 * quoting shows up there and not in the loop.
 */
#include "winshell/open_external.h"

#include <gtest/gtest.h>

#include "winshell/quote.h"

namespace lumaq::winshell {

TEST(ExternalURL, RefusesEverythingButWebAddresses) {
  const char* refused[] = {
      "",
      "mailto:someone@example.com",
      "/etc/passwd",
      "C:\\Windows\\notepad.exe",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "lumaq-control://invite/abc",
      "LUMAQ-CONTROL://invite/abc",
      "ftp://example.com/",
      "//example.com/path",
      "https://exa mple.com/",
  };
  for (const char* link : refused) {
    auto got = externalURL(link);
    ASSERT_FALSE(got) << link;
    EXPECT_EQ(got.error().text(), "refusing to open " + quotedText(link));
  }
  // Literal text here, because the loop would agree with whatever quotedText returns.
  EXPECT_EQ(externalURL("").error().text(), "refusing to open \"\"");
  EXPECT_EQ(externalURL("C:\\x\"y").error().text(), R"(refusing to open "C:\\x\"y")");
}

TEST(ExternalURL, AcceptsWebAddressesInCanonicalForm) {
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {"HTTPS://example.com/Path?q=1#top", "https://example.com/Path?q=1#top"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"Http://example.com", "http://example.com"},
  };
  for (const Case& c : cases) {
    auto got = externalURL(c.link);
    ASSERT_TRUE(got) << c.link << ": " << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Quoted, EscapesLikePercentQ) {
  struct Case {
    // A std::string because one input holds a NUL: "nul\0x" is passed with its length of 5, and as
    // a plain char pointer it would end after three bytes.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m\x7f", R"("\x1b[31m\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad \xff\xc3", R"("bad \xff\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong slash
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quotedText(c.in), c.want) << c.want;
}

}  // namespace lumaq::winshell
