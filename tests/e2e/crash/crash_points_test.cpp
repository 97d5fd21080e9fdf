// The saved set-up under SIGKILL. A child process runs a real App (its own
// tasks, tunnel, saving) through enrolments, finishing steps and forgets
// against a panel node inside the same child; the parent kills it at a
// random moment, either at a random delay or a random few microseconds
// after a random one of the App's writes in the data directory, so that
// many kills land inside a save. After each kill the set-up on disk must
// read back, and a finished set-up must still be there unless a forget had
// begun. The next child starts the App on what was left.
//
// LUMAQ_CRASH_ITERATIONS sets the number of kills, LUMAQ_CRASH_SEED replays
// a run's choices (the seed is printed; the kills' timing is the machine's).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "customerapp/app_harness.h"
#include "customerapp/mode.h"
#include "invite/link.h"
#include "panel_node.h"
#include "support/temp_dir.h"
#include "tunnel/keys.h"

namespace lumaq::testing {
namespace {

using namespace std::chrono_literals;
using customerapp::AppTest;
using customerapp::Mode;
using SteadyTime = std::chrono::steady_clock;

constexpr int kDefaultIterations = 6;
constexpr auto kChildLifetime = 20s;   // a child not killed by then ends by itself
constexpr auto kEnrolmentLimit = 10s;  // one enrolment in the child, fast timing
constexpr auto kUniformKillWithin = 3000ms;
constexpr int kMostWritesBeforeKill = 12;
constexpr int kMostMicrosAfterWrite = 500;
constexpr auto kTargetedWaitLimit = 8s;
constexpr std::string_view kStateFile = "state.bin";
constexpr std::string_view kFailed = "FAILED ";  // a report line of a child that went wrong

const InnerAddr kNodeIP = *InnerAddr::parse("10.89.0.1");

uint64_t envNumber(const char* name, uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : otherwise;
}

// What every child shares: the data directory and the node's identity.
struct Shared {
  std::filesystem::path dir;
  tunnel::KeyPairText node;
  int port = 0;
};

int freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// ---- the child: an App driven through enrolment, finishing and forget ----

class Driver {
 public:
  Driver(const Shared& s, uint64_t seed, int reportFd) : s_(s), rng_(seed), report_(reportFd), h_(s.dir) {}

  [[noreturn]] void run() {
    setLogFile(::open((s_.dir.parent_path() / "child.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto node = PanelNode::Start(s_.node.privateKey, kNodeIP, s_.port,
                                 [this](std::string_view m, std::string_view p) { return answer(m, p); });
    if (!node) fail("the node did not start: " + node.error().text());
    node_ = node->release();  // serves until the process ends
    if (auto st = h_.saved()) allowSaved(*st);
    if (auto s = h_.start(); !s) fail("start failed: " + s.error().text());
    say(fmt::format("started {} {}", customerapp::modeName(h_.app().Mode()), setUpKey()));
    auto until = SteadyTime::now() + kChildLifetime;
    while (SteadyTime::now() < until) step();
    ::_exit(0);
  }

 private:
  void step() {
    Mode m = h_.app().Mode();
    if (m == Mode::Ready && coin()) {
      say("forget");
      auto s = h_.app().Forget();
      if (!s) fail("forget failed: " + s.error().text());
      return;
    }
    if (m == Mode::Ready || m == Mode::None) {
      auto link = invitation();
      say("accept");
      if (auto s = h_.app().AcceptInvite(link); !s) fail("accept failed: " + s.error().text());
    }
    awaitOutcome();
  }

  // Until the enrolment under way has finished (or failed back).
  void awaitOutcome() {
    auto until = SteadyTime::now() + kEnrolmentLimit;
    for (;;) {
      Mode m = h_.app().Mode();
      if (m == Mode::Ready && !AppTest::saved(h_.app()).Pending) return say("ready " + setUpKey());
      if (m == Mode::None) return say("fell back");
      if (SteadyTime::now() > until) fail("the enrolment did not end");
      std::this_thread::sleep_for(10ms);
    }
  }

  std::string invitation() {
    auto keys = tunnel::KeyPair();
    if (!keys) fail("no key pair");
    InnerAddr ip = *InnerAddr::parse(fmt::format("10.90.{}.{}", pick(0, 255), pick(2, 250)));
    if (!node_->allow(keys->publicKey, ip)) fail("the node refused a peer");
    invite::Link link{
        1, keys->privateKey, ip, {invite::Node{fmt::format("127.0.0.1:{}", s_.port), s_.node.publicKey, kNodeIP}}};
    return invite::String(link);
  }

  // The node knows every key the saved set-up may bring up.
  void allowSaved(const customerapp::state& st) {
    if (!st.DeviceKey.empty()) allowPrivate(st.DeviceKey.reveal(), st.DeviceIP);
    if (!st.Pending) return;
    allowPrivate(st.Pending->Link.Key, st.Pending->Link.IP);
    if (st.Pending->DeviceIP.isSet()) allowPrivate(st.Pending->DeviceKey.reveal(), st.Pending->DeviceIP);
  }
  void allowPrivate(std::string_view privateKey, InnerAddr ip) {
    auto pub = tunnel::PublicKey(privateKey);
    if (!pub || !node_->allow(*pub, ip)) fail("the node refused a saved peer");
  }

  // The panel's side: the invitation's status, now and then still pending,
  // names a fresh device address and lets the device's key in; "/c/me"
  // does not always answer at once, so that finishing lasts a while.
  NodeAnswer answer(std::string_view method, std::string_view path) {
    if (method == "POST" && path == "/c/devices/forget") return {200, "{}"};
    if (method != "GET") return {};
    if (path == "/c/me") return coin() ? NodeAnswer{200, R"({"name":"test pc"})"} : NodeAnswer{503, "{}"};
    if (path != "/e/invite") return {};
    auto st = AppTest::saved(h_.app());
    if (!st.Pending) return {404, "{}"};
    int roll = pick(0, 2);
    if (roll == 0) return {200, R"({"state":"pending"})"};
    InnerAddr ip = st.Pending->DeviceIP.isSet() ? st.Pending->DeviceIP : deviceIP(st);
    allowPrivate(st.Pending->DeviceKey.reveal(), ip);
    return {200, fmt::format(R"({{"state":"{}","device_ip":"{}"}})", roll == 1 ? "pending" : "done", ip.str())};
  }
  InnerAddr deviceIP(const customerapp::state& st) {
    std::lock_guard l(mu_);
    auto [it, made] = assigned_.try_emplace(std::string(st.Pending->DeviceKey.reveal()));
    while (made && (!it->second.isSet() || it->second == st.DeviceIP)) {
      it->second = *InnerAddr::parse(fmt::format("10.91.{}.{}", pick(0, 255), pick(2, 250)));
    }
    return it->second;
  }

  std::string setUpKey() { return std::string(AppTest::saved(h_.app()).DeviceKey.reveal()); }
  bool coin() { return pick(0, 1) == 1; }
  int pick(int lo, int hi) {
    std::lock_guard l(rngMu_);
    return std::uniform_int_distribution<int>(lo, hi)(rng_);
  }
  void say(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(report_, l.data(), l.size());
  }
  [[noreturn]] void fail(const std::string& why) {
    say(std::string(kFailed) + why);
    ::_exit(1);
  }

  const Shared& s_;
  std::mutex rngMu_;
  std::mt19937_64 rng_;
  int report_;
  Harness h_;
  PanelNode* node_ = nullptr;
  std::mutex mu_;
  std::map<std::string, InnerAddr> assigned_;  // device key to address, mu_
};

// ---- the parent: kills, checks, keeps count ----

// Kills the child a random few microseconds after its n-th write to the
// saved set-up (the file or its companion), or after the limit.
void killAfterWrites(pid_t child, int inotifyFd, int n, int micros) {
  auto until = SteadyTime::now() + kTargetedWaitLimit;
  alignas(inotify_event) char buf[4096];
  while (n > 0 && SteadyTime::now() < until) {
    pollfd p{inotifyFd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      if (::waitpid(child, nullptr, WNOHANG) == child) return;
      continue;
    }
    ssize_t len = ::read(inotifyFd, buf, sizeof buf);
    for (ssize_t at = 0; at < len;) {
      auto* e = reinterpret_cast<inotify_event*>(buf + at);
      if (e->len > 0 && std::string_view(e->name).starts_with(kStateFile)) --n;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  auto spinUntil = SteadyTime::now() + std::chrono::microseconds(micros);
  while (SteadyTime::now() < spinUntil) {
  }
  ::kill(child, SIGKILL);
}

std::vector<std::string> readLines(int fd) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  std::vector<std::string> lines;
  for (size_t at = 0; at < all.size();) {
    size_t nl = all.find('\n', at);
    if (nl == std::string::npos) break;
    lines.push_back(all.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// What the parent knows was finished: the key of the last set-up the child
// saw saved, until a forget began.
struct Ledger {
  std::string finished;
  bool replacing = false;  // an enrolment began on top of it
  int kills = 0, midSave = 0, setUps = 0, forgets = 0;

  // The child's own failure, if it reported one.
  std::string take(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
      if (l.starts_with(kFailed)) return l;
      if (l.starts_with("ready ")) {
        finished = l.substr(6);
        replacing = false;
        ++setUps;
      } else if (l.starts_with("started ")) {
        // "started <mode> <key of the saved set-up, if any>"
        std::string rest = l.substr(8);
        size_t sp = rest.find(' ');
        if (sp + 1 < rest.size()) {
          finished = rest.substr(sp + 1);
          replacing = rest.substr(0, sp) != "ready";
        }
      } else if (l == "accept" && !finished.empty()) {
        replacing = true;
      } else if (l == "forget") {
        finished.clear();
        ++forgets;
      }
    }
    return {};
  }
};

TEST(CrashPoints, TheSavedSetUpSurvivesKillsDuringEnrolmentFinishingAndForget) {
  const uint64_t seed = envNumber("LUMAQ_CRASH_SEED", std::random_device()());
  const int iterations = static_cast<int>(envNumber("LUMAQ_CRASH_ITERATIONS", kDefaultIterations));
  std::printf("crash points: seed %llu, %d kills (LUMAQ_CRASH_SEED=%llu replays the choices)\n",
              static_cast<unsigned long long>(seed), iterations, static_cast<unsigned long long>(seed));
  std::fflush(stdout);

  test::TempDir root("lumaq-crash-");
  // Whichever way the test ends, a failed run's files stay for a look.
  struct KeepOnFailure {
    test::TempDir& dir;
    ~KeepOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      dir.keep();
      std::printf("crash points: the files are kept in %s\n", dir.path().c_str());
    }
  } keepOnFailure{root};
  Shared setup{root / "data", {}, freeUdpPort()};
  std::filesystem::create_directory(setup.dir);
  auto nodeKeys = tunnel::KeyPair();
  ASSERT_TRUE(nodeKeys);
  setup.node = *nodeKeys;
  ASSERT_NE(setup.port, 0);

  std::mt19937_64 rng(seed);
  Ledger ledger;
  for (int i = 0; i < iterations && !HasFailure(); ++i) {
    SCOPED_TRACE(fmt::format("kill {} of seed {}", i, seed));
    int inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotifyFd, 0);
    ::inotify_add_watch(inotifyFd, setup.dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_DELETE);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const uint64_t childSeed = rng();
    const bool targeted = rng() % 2 == 0;
    const int writes = static_cast<int>(1 + rng() % kMostWritesBeforeKill);
    const int micros = static_cast<int>(rng() % kMostMicrosAfterWrite);
    const auto delay = std::chrono::milliseconds(rng() % kUniformKillWithin.count());

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      Driver(setup, childSeed, report[1]).run();
    }
    ::close(report[1]);
    if (targeted) {
      killAfterWrites(child, inotifyFd, writes, micros);
    } else {
      std::this_thread::sleep_for(delay);
      ::kill(child, SIGKILL);
    }
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    ::close(inotifyFd);
    std::vector<std::string> lines = readLines(report[0]);
    ::close(report[0]);
    ++ledger.kills;
    if (std::filesystem::exists(setup.dir / "state.bin.tmp")) ++ledger.midSave;

    std::string failure = ledger.take(lines);
    EXPECT_EQ(failure, "") << "the child reported a failure; its log is " << setup.dir.parent_path() / "child.log";
    // The program starts on what the kill left: the set-up reads back.
    auto app = customerapp::App::New(setup.dir.string(), std::make_shared<TestProtector>(), "test pc");
    ASSERT_TRUE(app) << app.error().text();
    customerapp::state st = AppTest::saved(**app);
    if (!ledger.finished.empty()) {
      EXPECT_FALSE(st.DeviceKey.empty()) << "a finished set-up was lost";
      EXPECT_TRUE(st.DeviceIP.isSet());
      EXPECT_FALSE(st.Nodes.empty());
      if (!ledger.replacing) {
        EXPECT_EQ(st.DeviceKey.reveal(), ledger.finished) << "the finished set-up was replaced";
      }
    }
  }
  std::printf(
      "crash points: %d kills, %d inside a save (its companion file left behind), %d set-ups finished, "
      "%d forgets begun\n",
      ledger.kills, ledger.midSave, ledger.setUps, ledger.forgets);
}

}  // namespace
}  // namespace lumaq::testing
