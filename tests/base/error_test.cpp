/*
 * Checks that an error keeps its chain of causes, its system code and its joined text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace lumaq {

TEST(Error, WrapKeepsCauseAndJoinsTexts) {
  Error e = wrap("outer", wrap("private key", Error("a WireGuard key is 32 bytes, base64")));
  EXPECT_EQ(e.text(), "outer: private key: a WireGuard key is 32 bytes, base64");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "private key: a WireGuard key is 32 bytes, base64");
  ASSERT_NE(e.cause()->cause(), nullptr);
  // Two wraps around a plain error make three levels, so the innermost has no cause.
  EXPECT_EQ(e.cause()->cause()->cause(), nullptr);
  // The match is on the innermost error's own text, not on the joined one.
  EXPECT_TRUE(e.is("a WireGuard key is 32 bytes, base64"));
  EXPECT_FALSE(e.is("something else"));
}

TEST(Error, SystemCodeSurvivesWrapping) {
  Error e = wrap("reading", sysError(ENOENT));
  EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(Error("plain").code(), std::error_code());
}

TEST(Error, JoinSeparatesByLineFeeds) { EXPECT_EQ(join({Error("a"), Error("b"), Error("c")}).text(), "a\nb\nc"); }

}  // namespace lumaq
