// The real program in its window on a virtual display.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "binary.h"
#include "support/virtual_display.h"

namespace lumaq::cmd {
namespace {

using namespace std::chrono_literals;

// A virtual display for the whole suite.
test::VirtualDisplay* display = nullptr;

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display = new test::VirtualDisplay("1920x1080x24"); }
  static void TearDownTestSuite() {
    delete display;
    display = nullptr;
  }
  void SetUp() override {
    if (display->name().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  }

  std::vector<std::string> env() const {
    auto e = home.env(display->name());
    // The toolkit's own allocations at exit are not ours to judge.
    e.push_back("ASAN_OPTIONS=detect_leaks=0");
    return e;
  }
  std::unique_ptr<Process> start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> all{LUMAQ_CUSTOMER_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Process>(all, env(), home.root / "first.out", home.root / "first.err");
  }
  // Pixels of the set-up page's accent colour on the screen.
  int accentPixels() const {
    std::string cmd = "import -display " + display->name() +
                      " -window root png:- 2>/dev/null | convert png:- -fuzz 4% "
                      "-fill black +opaque '#2563eb' -fill white -opaque '#2563eb' -format '%[fx:int(mean*w*h)]' info:";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return 0;
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    ::pclose(f);
    return n > 0 ? std::atoi(buf) : 0;
  }
  void screenshot(const std::string& name) const {
    std::string cmd = "import -display " + display->name() + " -window root '" + (home.root / name).string() + "'";
    (void)!::system(cmd.c_str());
  }

  Home home;
};

}  // namespace

TEST_F(Window, FirstStartLaterStartsAndClose) {
  auto first = start();
  std::filesystem::path record = home.dataDir() / "running.json";
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(record); }, 30s)) << test::readText(home.root / "first.err");
  std::string text = test::readText(record);
  // {"base":"http://127.0.0.1:<port>","token":"<64 hex digits>"}, nothing else.
  const std::string head = "{\"base\":\"", mid = "\",\"token\":\"", tail = "\"}";
  size_t midAt = text.find(mid);
  ASSERT_TRUE(text.starts_with(head + "http://127.0.0.1:") && midAt != std::string::npos && text.ends_with(tail))
      << text;
  std::string base = text.substr(head.size(), midAt - head.size());
  std::string token = text.substr(midAt + mid.size(), text.size() - midAt - mid.size() - tail.size());
  EXPECT_EQ(base.find_first_not_of("0123456789", std::string("http://127.0.0.1:").size()), std::string::npos) << base;
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(test::readText(home.dataDir() / "lumaq-customer.log").find("lumaq-customer 0.2.5 on " + base + "\n"),
            std::string::npos);
  // The launch ends on the set-up page with its accent-coloured button.
  bool setUpPage = waitFor([&] { return accentPixels() > 500; }, 30s);
  screenshot("first-start.png");
  EXPECT_TRUE(setUpPage) << "the set-up page did not show";
  EXPECT_TRUE(std::filesystem::exists(home.root / "data/applications/lumaq-control-handler.desktop"));

  // Later starts hand over and end at once, with or without a link; one
  // that the running instance refuses still counts as delivered.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"lumaq-control://invite/not-a-real-invitation"}, {"https://example.com/ignored"}}) {
    Ended later = runProgram(home, args, env());
    EXPECT_EQ(later.status, 0) << (args.empty() ? "" : args[0]) << ": " << later.err;
  }
  EXPECT_EQ(first->wait(0ms), std::nullopt) << "the first instance ended";

  // Closing the window (as the session's end does) is the normal way out.
  ::kill(first->pid(), SIGTERM);
  EXPECT_EQ(first->wait(30s), 0) << test::readText(home.root / "first.err");
  EXPECT_FALSE(std::filesystem::exists(record));

  // The next start is a first instance again.
  auto again = start();
  EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(record); }, 30s));
  ::kill(again->pid(), SIGTERM);
  EXPECT_EQ(again->wait(30s), 0);
}

TEST_F(Window, ARefusedCommandLineLinkIsShownWhileTheAppRunsOn) {
  // The prefix alone counts as a link, and the enrolment refuses it.
  auto first = start({"lumaq-control://invite/"});
  std::filesystem::path log = home.dataDir() / "lumaq-customer.log";
  ASSERT_TRUE(waitFor([&] { return test::readText(log).find("invitation: ") != std::string::npos; }, 30s))
      << test::readText(log);
  std::this_thread::sleep_for(1s);
  screenshot("refused-link.png");
  EXPECT_EQ(first->wait(0ms), std::nullopt) << "the app ended";
  // The box waits for its OK on the task that took the link; the window
  // still closes normally.
  ::kill(first->pid(), SIGTERM);
  EXPECT_EQ(first->wait(30s), 0) << test::readText(home.root / "first.err");
  EXPECT_FALSE(std::filesystem::exists(home.dataDir() / "running.json"));
}

}  // namespace lumaq::cmd
