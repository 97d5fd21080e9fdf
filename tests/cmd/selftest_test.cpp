/*
 * Runs the self-test against a fake protector and checks the error text, the clean-up and the
 * temporary folder afterwards. The fixture points the temporary-folder variable at a folder of its
 * own, so anything the self-test leaves behind is seen by tempFolderEmpty(). runWith() hands over
 * a factory rather than a finished protector, and the clean-up callback that comes with it counts
 * its calls in cleanups.
 */
#include "cmd/selftest.h"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/temp_dir.h"

namespace lumaq::cmd {
namespace {

// Seals by a fixed rule, or refuses, or opens to the wrong bytes.
class FakeProtector : public Protector {
 public:
  enum class Fault { None, Refuse, WrongBytes };
  explicit FakeProtector(Fault f) : fault_(f) {}
  Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> data) const override {
    if (fault_ == Fault::Refuse) return fail("the key store is locked");
    std::vector<uint8_t> out(data.begin(), data.end());
    // XOR with the same byte undoes itself, so Unprotect repeats this step: 0x41 becomes 0x1b here
    // and 0x41 again there.
    for (auto& b : out) b ^= 0x5a;
    return out;
  }
  Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t> data) const override {
    std::vector<uint8_t> out(data.begin(), data.end());
    for (auto& b : out) b ^= 0x5a;
    // One byte too many, while the call itself still succeeds: only a comparison of the contents
    // can notice it.
    if (fault_ == Fault::WrongBytes) out.push_back('!');
    return out;
  }

 private:
  Fault fault_;
};

class Selftest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before the variable changes, as the pointer from getenv may not survive that. An
    // empty oldTmp means the variable was not set, and TearDown then unsets it instead of
    // restoring a value.
    if (const char* old = std::getenv(test::kTempVariable)) oldTmp = old;
    test::setEnv(test::kTempVariable, tmp.string().c_str());
  }
  void TearDown() override {
    if (oldTmp) {
      test::setEnv(test::kTempVariable, oldTmp->c_str());
    } else {
      test::unsetEnv(test::kTempVariable);
    }
  }
  Status runWith(FakeProtector::Fault f) {
    return runSelftest([&] { return SelftestProtector{std::make_shared<FakeProtector>(f), [this] { ++cleanups; }}; });
  }
  bool tempFolderEmpty() const { return std::filesystem::is_empty(tmp); }

  test::TempDir dir{"lumaq-cmd-"};
  const std::filesystem::path& tmp = dir.path();
  std::optional<std::string> oldTmp;
  int cleanups = 0;
};

}  // namespace

TEST_F(Selftest, ASealingFailureIsNamedAndNothingIsLeft) {
  auto s = runWith(FakeProtector::Fault::Refuse);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "protect: the key store is locked");
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->text(), "the key store is locked");
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(Selftest, OpenedBytesThatDifferFailTheRoundTrip) {
  auto s = runWith(FakeProtector::Fault::WrongBytes);
  ASSERT_FALSE(s);
  // Opening reported no error, so there is no cause to name and the text ends in <nil>.
  EXPECT_EQ(s.error().text(), "protect round trip: <nil>");
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(Selftest, PassesWithAWorkingProtector) {
  auto s = runWith(FakeProtector::Fault::None);
  EXPECT_TRUE(s) << s.error().text();
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(Selftest, AnUnusableTemporaryFolderIsTheFirstStep) {
  // This folder is never created, so the run fails before the factory is called and no clean-up is
  // owed: cleanups stays 0.
  test::setEnv(test::kTempVariable, (tmp / "missing").string().c_str());
  auto s = runWith(FakeProtector::Fault::None);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("lumaq-customer-selftest-"), std::string::npos) << s.error().text();
  EXPECT_EQ(cleanups, 0);
}

}  // namespace lumaq::cmd
