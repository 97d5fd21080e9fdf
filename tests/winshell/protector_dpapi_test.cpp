/*
 * Seals bytes with the system's data protection and opens them again, through the Protector
 * interface and through DPAPI directly, whose flag picks sealing (true) or opening (false).
 * Damaged input must give an error that carries a system code, while empty input gives one without
 * a code.
 */
#include <gtest/gtest.h>

#include "winshell/protector.h"

namespace lumaq::winshell {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(DPAPI, SealedDataOpensForThisUser) {
  Protector p;
  const lumaq::Protector& iface = p;
  Bytes plain = bytesOf("saved set-up \x01\x02 with a private key");
  auto sealed = iface.Protect(plain);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_GT(sealed->size(), plain.size());
  // The plain bytes must not occur as a run anywhere in the sealed ones; std::search returns the
  // end when it finds nothing.
  EXPECT_EQ(std::search(sealed->begin(), sealed->end(), plain.begin(), plain.end()), sealed->end());
  auto opened = iface.Unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, plain);
  EXPECT_EQ(*DPAPI(false, *DPAPI(true, bytesOf("x"))), bytesOf("x"));
}

TEST(DPAPI, DamagedDataIsRefusedWithTheSystemsError) {
  auto sealed = DPAPI(true, bytesOf("lumaqx"));
  ASSERT_TRUE(sealed) << sealed.error().text();
  // The tail carries the integrity check: every single flip there is caught.
  constexpr size_t kTail = 16;
  std::vector<Bytes> damaged;
  // Covers the last 16 bytes: with 200 sealed bytes, i goes from 184 to 199, and each copy has one
  // bit changed.
  for (size_t i = sealed->size() - kTail; i < sealed->size(); ++i) {
    Bytes b = *sealed;
    b[i] ^= 0x01;
    damaged.push_back(std::move(b));
  }
  // Two more kinds of damage: the data one byte short, and three bytes that were never sealed.
  damaged.emplace_back(sealed->begin(), sealed->end() - 1);
  damaged.push_back(Bytes{1, 2, 3});
  for (const Bytes& b : damaged) {
    auto got = DPAPI(false, b);
    ASSERT_FALSE(got) << b.size();
    EXPECT_TRUE(got.error().code()) << got.error().text();
    EXPECT_EQ(got.error().code().category(), std::system_category());
    EXPECT_FALSE(got.error().text().empty());
  }
}

TEST(DPAPI, EmptyDataBothWays) {
  for (bool seal : {true, false}) {
    auto got = DPAPI(seal, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "empty data");
    EXPECT_FALSE(got.error().code());  // refused before any system call
  }
}

}  // namespace lumaq::winshell
