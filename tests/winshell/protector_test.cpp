/*
 * Seals and opens data with a key kept in a file. Protector and DPAPI use the user's key under
 * XDG_CONFIG_HOME, while loadOrMakeKey, sealWith and openWith work with keys in folders the test
 * names. The fixture's TempHome redirects the environment before each test body, so every test
 * starts without a key and the real configuration is left alone.
 */
#include "winshell/protector.h"

#include <gtest/gtest.h>

#include "support/file_mode.h"
#include "temp_home.h"

namespace lumaq::winshell {
namespace {

using test::modeOf;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A home of the test's own, where the user's sealing key is made; and keys in folders of it.
class Sealing : public ::testing::Test {
 protected:
  // Works out the path and creates nothing, so a test can also use it to check that no key was
  // made.
  std::filesystem::path keyFolder() const { return home.dir("XDG_CONFIG_HOME") / "lumaq-customer"; }
  // The folder need not exist: the first call makes it with a new key, and a later call for the
  // same folder returns that key.
  Result<SealKey> key(const char* folder) { return loadOrMakeKey(home.root() / folder); }

  TempHome home;
};

}  // namespace

TEST_F(Sealing, RoundTripThroughTheUserKey) {
  Protector p;
  const lumaq::Protector& iface = p;
  Bytes plain = bytesOf("saved set-up");
  auto sealed = iface.Protect(plain);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_NE(*sealed, plain);
  auto opened = iface.Unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, plain);

  // Sealing made the folder and key on demand. Group and others get no access to either.
  const std::filesystem::path dir = keyFolder();
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "seal.key"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(dir / "seal.key"), kSealKeySize);
  // Sealing twice gives different bytes (a fresh nonce each time).
  EXPECT_NE(*DPAPI(true, plain), *sealed);
}

TEST_F(Sealing, EmptyDataBothWays) {
  for (bool seal : {true, false}) {
    auto got = DPAPI(seal, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "empty data");
  }
  // Refused before the key is looked at: nothing was made.
  EXPECT_FALSE(std::filesystem::exists(keyFolder()));
}

TEST_F(Sealing, DataOfAnotherKeyOrDamagedIsRefused) {
  auto mine = key("mine");
  auto theirs = key("theirs");
  ASSERT_TRUE(mine && theirs);
  ASSERT_NE(*mine, *theirs);
  auto sealed = sealWith(*theirs, bytesOf("secret"));
  ASSERT_TRUE(sealed);
  Bytes flipped = *sealed;
  ASSERT_FALSE(flipped.empty());
  flipped.back() ^= 1;
  for (const Bytes& bad : {*sealed, flipped, Bytes{1, 2, 3}}) {
    auto got = openWith(*mine, bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "the data was sealed for another user or is damaged");
  }
  // The same bytes open under the key that sealed them, so their refusal above was due to the key
  // alone.
  EXPECT_EQ(*openWith(*theirs, *sealed), bytesOf("secret"));
}

TEST_F(Sealing, KeyIsKeptAndADamagedKeyIsAnError) {
  auto first = key("k");
  auto again = key("k");
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);

  // A key file cut to 5 bytes has to fail and not be replaced: a new key could not open what the
  // old one sealed.
  std::filesystem::resize_file(home.root() / "k" / "seal.key", 5);
  auto damaged = key("k");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().text().find("the sealing key is damaged"), std::string::npos);
}

}  // namespace lumaq::winshell
