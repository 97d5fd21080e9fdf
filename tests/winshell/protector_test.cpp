#include "winshell/protector.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "temp_home.h"

namespace lumaq::winshell {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

TEST(Protector, RoundTripThroughTheUserKey) {
  TempHome home;
  Protector p;
  const lumaq::Protector& iface = p;
  Bytes plain = bytesOf("saved set-up");
  auto sealed = iface.Protect(plain);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_NE(*sealed, plain);
  auto opened = iface.Unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, plain);

  std::filesystem::path dir = home.dir("XDG_CONFIG_HOME") / "lumaq-customer";
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "seal.key"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(dir / "seal.key"), kSealKeySize);
  // Sealing twice gives different bytes (a fresh nonce each time).
  EXPECT_NE(*DPAPI(true, plain), *sealed);
}

TEST(Protector, EmptyDataBothWays) {
  TempHome home;
  for (bool seal : {true, false}) {
    auto got = DPAPI(seal, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "empty data");
  }
  // Refused before the key is looked at: nothing was made.
  EXPECT_FALSE(std::filesystem::exists(home.dir("XDG_CONFIG_HOME") / "lumaq-customer"));
}

TEST(Protector, DataOfAnotherKeyOrDamagedIsRefused) {
  TempHome home;
  auto mine = loadOrMakeKey(home.root() / "mine");
  auto theirs = loadOrMakeKey(home.root() / "theirs");
  ASSERT_TRUE(mine && theirs);
  ASSERT_NE(*mine, *theirs);
  auto sealed = sealWith(*theirs, bytesOf("secret"));
  ASSERT_TRUE(sealed);
  Bytes flipped = *sealed;
  flipped.back() ^= 1;
  for (const Bytes& bad : {*sealed, flipped, Bytes{1, 2, 3}}) {
    auto got = openWith(*mine, bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "the data was sealed for another user or is damaged");
  }
  EXPECT_EQ(*openWith(*theirs, *sealed), bytesOf("secret"));
}

TEST(Protector, KeyIsKeptAndADamagedKeyIsAnError) {
  TempHome home;
  auto first = loadOrMakeKey(home.root() / "k");
  auto again = loadOrMakeKey(home.root() / "k");
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);

  std::filesystem::resize_file(home.root() / "k" / "seal.key", 5);
  auto damaged = loadOrMakeKey(home.root() / "k");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().text().find("the sealing key is damaged"), std::string::npos);
}

}  // namespace lumaq::winshell
