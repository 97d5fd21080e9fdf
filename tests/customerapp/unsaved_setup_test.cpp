// A set-up that the disk does not take: the failure is logged as before, the
// set-up page says so and why, and the save is tried again until it succeeds
// (or once more on the way out), which clears the problem. The disk is a
// writer that can be made full and emptied again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "customerapp/app_harness.h"
#include "platform/path.h"

namespace lumaq::testing {
namespace {

using customerapp::AppTest;
using namespace std::chrono_literals;

constexpr std::string_view kNoLongerValid = "this invitation is no longer valid - ask for a new one";
constexpr std::string_view kNotSaved = "the set-up could not be saved: write ";
constexpr std::string_view kKeepsTrying = " - the app keeps trying";

invite::Node node() { return invite::Node{"203.0.113.5:51820", "nk=", *InnerAddr::parse("10.89.0.1")}; }
customerapp::pending enrolment() {
  return customerapp::pending{invite::Link{1, "lk=", *InnerAddr::parse("10.91.0.9"), {node()}}, SecretText("pk="), {}};
}

class UnsavedSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.window().launch(h.front().LaunchURL()));
    AppTest::arrange(h.app(), [](AppTest::Inside& in) {
      in.st.Pending = enrolment();
      in.mode = customerapp::Mode::Enrolling;
    });
    ASSERT_TRUE(AppTest::save(h.app()));
  }
  void diskWith(SteadyClock::duration retry) {
    AppTest::setSaving(
        h.app(),
        [this](const std::filesystem::path& f, std::string_view data, FileAccess access) -> Status {
          if (full) {
            return fail(wrap("write " + platform::utf8Of(f) + ".tmp",
                             sysError(std::make_error_code(std::errc::no_space_on_device))));
          }
          return writeFileAtomic(f, data, access);
        },
        retry);
  }
  std::optional<customerapp::pending> pendingOnDisk() {
    auto s = h.saved();
    EXPECT_TRUE(s) << s.error().text();
    return s ? s->Pending : std::nullopt;
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "--- log of the test ---\n%s", log.text().c_str());
  }

  LogCapture log;
  std::atomic<bool> full{true};
  Harness h;
};

TEST_F(UnsavedSetUp, TheLearnedAddressIsSavedOnceTheDiskHasRoom) {
  diskWith(50ms);
  AppTest::learnDeviceIP(h.app(), "10.91.0.33");
  EXPECT_TRUE(log.contains("saving: write "));
  std::string shown = h.problem();
  EXPECT_TRUE(shown.starts_with(kNotSaved)) << shown;
  const std::string why = std::make_error_code(std::errc::no_space_on_device).message();
  EXPECT_TRUE(shown.ends_with(fmt::format(": {}{}", why, kKeepsTrying))) << shown;
  // Still failing a few retries later, and still shown.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(pendingOnDisk().value_or(enrolment()).DeviceIP.isSet());
  EXPECT_TRUE(h.problem().starts_with(kNotSaved));

  full = false;
  EXPECT_TRUE(eventually([&] { return pendingOnDisk().value_or(enrolment()).DeviceIP.str() == "10.91.0.33"; }));
  EXPECT_TRUE(eventually([&] { return h.problem().empty(); })) << h.problem();
  EXPECT_TRUE(log.contains("the set-up is saved"));
}

TEST_F(UnsavedSetUp, TheDroppedEnrolmentIsSavedOnceTheDiskHasRoomAndItsProblemStays) {
  diskWith(50ms);
  AppTest::failEnrolment(h.app(), std::string(kNoLongerValid));
  EXPECT_TRUE(log.contains("saving: write "));
  std::string shown = h.problem();
  EXPECT_TRUE(shown.starts_with(fmt::format("{}; {}", kNoLongerValid, kNotSaved))) << shown;
  EXPECT_TRUE(pendingOnDisk().has_value());  // a start now would resume the failed enrolment

  full = false;
  EXPECT_TRUE(eventually([&] { return !pendingOnDisk().has_value(); }));
  EXPECT_TRUE(eventually([&] { return h.problem() == kNoLongerValid; })) << h.problem();
}

TEST_F(UnsavedSetUp, OnTheWayOutTheSaveIsTriedOnceMore) {
  diskWith(std::chrono::hours(1));  // no retry comes before the end
  AppTest::learnDeviceIP(h.app(), "10.91.0.34");
  full = false;
  EXPECT_FALSE(pendingOnDisk().value_or(enrolment()).DeviceIP.isSet());
  h.app().Close();
  EXPECT_EQ(pendingOnDisk().value_or(enrolment()).DeviceIP.str(), "10.91.0.34");
}

TEST_F(UnsavedSetUp, ForgettingLeavesNothingToRetry) {
  diskWith(50ms);
  AppTest::learnDeviceIP(h.app(), "10.91.0.35");
  ASSERT_TRUE(h.app().Forget());
  EXPECT_EQ(h.problem(), "");
  full = false;
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(h.dir() / "state.bin"));
}

}  // namespace
}  // namespace lumaq::testing
