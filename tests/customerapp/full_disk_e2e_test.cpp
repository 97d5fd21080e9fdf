// The disk fills up as the enrolment finishes: the App gets ready as before, the set-up page says that
// the set-up could not be saved and why, and once there is room again the set-up is saved and the problem
// is gone. The data folder is a small tmpfs mounted in a mount namespace of the test's own thread, so
// nothing outside the test sees it. Needs root; Linux only.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <fstream>

#include "enrolled_suite.h"

namespace lumaq::testing {
namespace {

using customerapp::AppTest;
using customerapp::Mode;

constexpr const char* kTmpfsOptions = "size=512k,mode=0700";
constexpr size_t kFillPiece = 16 * 1024;
constexpr size_t kMostToFill = size_t{64} << 20;

// The threads this one starts afterwards (the App's) share its namespace; the rest of the machine does not.
class SmallDisk {
 public:
  SmallDisk() {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, kTmpfsOptions) != 0) {
      error_ = std::error_code(errno, std::generic_category()).message();
    }
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Writes a filler until the disk takes no more; true when it is full.
  bool fill() {
    std::ofstream f(dir_ / "filler", std::ios::binary);
    const std::string piece(kFillPiece, 'f');
    for (size_t written = 0; written < kMostToFill; written += piece.size()) {
      if (!f.write(piece.data(), static_cast<std::streamsize>(piece.size())) || !f.flush()) return true;
    }
    return false;
  }
  void empty() { std::filesystem::remove(dir_ / "filler"); }

 private:
  test::TempDir dir_{"lumaq-full-disk-"};
  std::string error_;
};

class FullDiskE2E : public PanelSuite {
 protected:
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "--- log of the test ---\n%s", log.text().c_str());
  }
  LogCapture log;
};

TEST_F(FullDiskE2E, AFinishedSetUpIsSavedOnceTheDiskHasRoomAgain) {
  SmallDisk disk;
  ASSERT_EQ(disk.error(), "");
  ASSERT_TRUE(panel->toggles(R"({"never_accept_me":false,"hold_done":true})"));
  Harness h(disk.dir());
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.window().launch(h.front().LaunchURL()));
  auto inv = panel->makeInvitation();
  ASSERT_TRUE(inv) << inv.error().text();
  ASSERT_TRUE(h.app().AcceptInvite(inv->link));
  auto page = h.navigated("/?setup=");
  ASSERT_TRUE(page) << page.error().text();

  auto ip = h.window().enrol(*page);
  ASSERT_TRUE(ip) << ip.error().text();
  ASSERT_TRUE(eventually([&] {
    auto s = h.saved();
    return s && s->Pending && s->Pending->DeviceIP.str() == *ip;
  }));

  // Only the finished set-up meets the full disk.
  ASSERT_TRUE(disk.fill());
  ASSERT_TRUE(panel->complete(inv->id));
  ASSERT_TRUE(eventually([&] { return h.app().Mode() == Mode::Ready; }));
  EXPECT_TRUE(log.contains("saving the set-up: write "));
  const std::string shown = h.problem();
  EXPECT_TRUE(shown.starts_with("the set-up could not be saved: write ")) << shown;
  EXPECT_NE(shown.find("No space left on device - the app keeps trying"), std::string::npos) << shown;
  auto before = h.saved();
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_TRUE(before->Pending);  // a start now would enrol again

  disk.empty();
  EXPECT_TRUE(eventually([&] {
    auto s = h.saved();
    return s && !s->Pending && s->DeviceIP.str() == *ip;
  }));
  EXPECT_TRUE(eventually([&] { return h.problem().empty(); })) << h.problem();
  EXPECT_EQ(h.app().Mode(), Mode::Ready);
}

}  // namespace
}  // namespace lumaq::testing
