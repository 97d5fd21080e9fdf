// The real program in its window on a virtual display: an X display, or in
// the Wayland run (LUMAQ_TEST_WAYLAND=1) weston on one.
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "binary.h"
#include "support/compositor.h"
#include "support/virtual_display.h"

namespace lumaq::cmd {
namespace {

using namespace std::chrono_literals;

// The desktop of the whole suite. On Wayland the output is a laptop's,
// smaller than the window asked for.
constexpr int kWaylandWidth = 1366, kWaylandHeight = 768;
struct Desktop {
  std::unique_ptr<test::VirtualDisplay> x;
  std::unique_ptr<test::Compositor> wayland;
  // The session's bus, for as long as the desktop, as a session has one. Without it the first start on the X
  // display autolaunches one there that outlives its case, and with it an accessibility bus whose socket lies
  // in that case's home: the later cases' starts find the bus, fail to reach the socket, removed with the home,
  // and the accessibility bridge leaks what it had made on that road.
  test::TempDir session{"lumaq-gui-session-"};
  std::unique_ptr<Process> bus;
  std::string busAddress() const { return "unix:path=" + (session / "bus").string(); }
};
Desktop* desktop = nullptr;

// The entry of a variable in a start's environment, in place of the one it inherited.
void setVar(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(name + "="); });
  env.push_back(name + "=" + value);
}

bool hasVar(const std::vector<std::string>& env, const std::string& name) {
  return std::ranges::any_of(env, [&](const std::string& kv) { return kv.starts_with(name + "="); });
}

// A GLib message of the toolkit's, as our log writes it.
const std::regex kToolkitComplaint(R"((Gtk|Gdk|GLib[-A-Za-z]*|glib|WebKit[A-Za-z]*) (warning|critical): )");

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::skipWithoutWeston();
    desktop = new Desktop;
    if (test::waylandRun()) {
      desktop->wayland = std::make_unique<test::Compositor>(kWaylandWidth, kWaylandHeight);
    } else {
      desktop->x = std::make_unique<test::VirtualDisplay>("1920x1080x24");
    }
    startBus();
  }
  // The bus's own services (the accessibility bus) keep their sockets in its folder and show on its display.
  static void startBus() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
    }
    setVar(env, "XDG_RUNTIME_DIR", desktop->session.path().string());
    if (desktop->x) setVar(env, "DISPLAY", desktop->x->name());
    desktop->bus =
        std::make_unique<Process>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                                           "--nopidfile", "--address=" + desktop->busAddress()},
                                  env, desktop->session / "bus.out", desktop->session / "bus.err");
    waitFor([] { return std::filesystem::exists(desktop->session / "bus"); }, 10s);
  }
  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
  }
  void SetUp() override {
    if (desktop->wayland) {
      ASSERT_FALSE(desktop->wayland->socket().empty()) << "weston did not start:\n" << desktop->wayland->log();
    } else if (desktop->x->name().empty()) {
      GTEST_SKIP() << "Xvfb is not installed or did not start";
    }
    if (!std::filesystem::exists(desktop->session / "bus"))
      GTEST_SKIP() << "dbus-daemon is not installed or did not start";
  }
  void TearDown() override {
    // GTK has nothing to complain about on a desktop with a seat.
    std::string log = test::readText(home.dataDir() / "lumaq-customer.log");
    EXPECT_FALSE(std::regex_search(log, kToolkitComplaint)) << log;
  }

  std::vector<std::string> env() const {
    std::vector<std::string> e;
    if (desktop->wayland) {
      e = home.env(std::nullopt);
      e.push_back("WAYLAND_DISPLAY=" + desktop->wayland->socket());
      e.push_back("GDK_BACKEND=wayland");
    } else {
      e = home.env(desktop->x->name());
    }
    setVar(e, "DBUS_SESSION_BUS_ADDRESS", desktop->busAddress());
    // The toolkit's own allocations at exit are not ours to judge, unless the run names the ones to pass over
    // (the suppressions that scripts/test gives).
    if (!hasVar(e, "ASAN_OPTIONS")) e.push_back("ASAN_OPTIONS=detect_leaks=0");
    return e;
  }
  std::unique_ptr<Process> start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> all{LUMAQ_CUSTOMER_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Process>(all, env(), home.root / "first.out", home.root / "first.err");
  }
  // The screen now, as a PNG file: on Wayland taken by the compositor.
  std::filesystem::path grab(const std::string& name) const {
    std::filesystem::path to = home.root / name;
    if (desktop->wayland) {
      if (!desktop->wayland->screenshot(to)) return {};
    } else {
      std::string cmd = "import -display " + desktop->x->name() + " -window root '" + to.string() + "'";
      if (::system(cmd.c_str()) != 0) return {};
    }
    return to;
  }
  // How many pixels of that colour the screen shows, within `area`
  // (ImageMagick's geometry; empty: all of it).
  int pixels(const std::string& colour, const std::string& area = "") const {
    std::filesystem::path shot = grab("count.png");
    if (shot.empty()) return 0;
    std::string cmd = "convert '" + shot.string() + "' " + (area.empty() ? "" : "-crop " + area + " +repage ") +
                      "-fuzz 4% -fill black +opaque '" + colour + "' -fill white -opaque '" + colour +
                      "' -format '%[fx:int(mean*w*h)]' info: 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return 0;
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    ::pclose(f);
    return n > 0 ? std::atoi(buf) : 0;
  }
  // Pixels of the set-up page's accent colour on the screen.
  int accentPixels() const { return pixels("#2563eb"); }
  // Kept for people to look at, named after the desktop.
  void screenshot(const std::string& name) const {
    std::filesystem::path shot = grab(name);
    if (shot.empty()) return;
    std::filesystem::path kept =
        std::filesystem::path(LUMAQ_GUI_SHOTS) / ((desktop->wayland ? "wayland-" : "x11-") + name);
    std::error_code ec;
    std::filesystem::create_directories(kept.parent_path(), ec);
    std::filesystem::copy_file(shot, kept, std::filesystem::copy_options::overwrite_existing, ec);
  }
  // The property of the program's window on the X display, as xprop prints it.
  std::string windowProperty(const std::string& name) const {
    std::string cmd = "xprop -display " + desktop->x->name() + " -name 'lumaq control' " + name + " 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return {};
    std::string out;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
    return out;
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

  // A later start that a launcher gave its startup token hands it to the
  // window, which presents itself with it.
  std::vector<std::string> launched = env();
  launched.push_back("DESKTOP_STARTUP_ID=lumaq-test-7_TIME4242");
  EXPECT_EQ(runProgram(home, {}, launched).status, 0);
  if (desktop->x) {
    EXPECT_TRUE(waitFor(
        [&] { return windowProperty("_NET_STARTUP_ID").find("\"lumaq-test-7_TIME4242\"") != std::string::npos; }, 10s))
        << windowProperty("_NET_STARTUP_ID");
  } else {
    // The later starts brought it back from maximised: the compositor placed
    // it, and all of it, title bar included, fits on the output, whose
    // lowest rows show the desktop's background instead of the page's white.
    const std::string lowest = std::to_string(kWaylandWidth) + "x8+0+" + std::to_string(kWaylandHeight - 8);
    bool fits = waitFor([&] { return pixels("#ffffff", lowest) == 0; }, 10s);
    screenshot("restored.png");
    EXPECT_TRUE(fits) << "the restored window runs off the output";
    EXPECT_GT(accentPixels(), 500) << "the restored window does not show the set-up page";
  }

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

// Links opened at once, as a double-click in a mail program opens one twice: whichever start takes the lock
// runs on, and every other one hands its link over (any answer ends it with 0) instead of losing it while the
// first is still starting.
TEST_F(Window, StartsInQuickSuccessionAllReachTheOneThatRuns) {
  for (int count : {2, 3}) {
    for (auto gap : {0ms, 50ms, 100ms, 200ms}) {
      SCOPED_TRACE(std::to_string(count) + " starts " + std::to_string(gap.count()) + " ms apart");
      std::vector<std::unique_ptr<Process>> starts;
      for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        std::vector<std::string> args{LUMAQ_CUSTOMER_BINARY, "lumaq-control://invite/not-real-" + n};
        starts.push_back(std::make_unique<Process>(args, env(), home.root / ("start" + n + ".out"),
                                                   home.root / ("start" + n + ".err")));
        std::this_thread::sleep_for(gap);
      }
      auto ended = [&] {
        int n = 0;
        for (auto& p : starts) n += p->wait(0ms).has_value();
        return n;
      };
      EXPECT_TRUE(waitFor([&] { return ended() >= count - 1; }, 30s));
      std::this_thread::sleep_for(500ms);  // none other ends by itself
      Process* running = nullptr;
      for (int i = 0; i < count; ++i) {
        auto status = starts[i]->wait(0ms);
        if (!status) {
          EXPECT_EQ(running, nullptr) << "more than one start runs";
          running = starts[i].get();
          continue;
        }
        EXPECT_EQ(*status, 0) << test::readText(home.root / ("start" + std::to_string(i) + ".err"));
      }
      ASSERT_NE(running, nullptr) << "no start runs";
      ::kill(running->pid(), SIGTERM);
      EXPECT_EQ(running->wait(30s), 0);
    }
  }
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
