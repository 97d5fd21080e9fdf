// Page requests through the App's proxy and tunnel against the same GET from
// a wireguard-go client with the kernel's TCP, in the same run and against the
// same mock panel node; then the time a fail-over takes and the time from an
// accepted invitation to "ready", both with the program's own time limits.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "customerapp/app_harness.h"
#include "customerapp/mock_panel.h"
#include "http/client.h"

namespace lumaq {
namespace {

using testing::Harness;
using testing::MockPanel;
using Clock = std::chrono::steady_clock;

constexpr int kPageRequests = 300;
constexpr int kFailOverTrials = 20;
constexpr int kEnrolTrials = 5;
constexpr auto kFailOverLimit = std::chrono::seconds(30);
// A node that was just restarted has lost its sessions; WireGuard starts a
// new handshake only once data has gone unanswered for 15 s. Trials wait
// that out so that each one measures the fail-over alone.
constexpr auto kSettleAfterRestart = std::chrono::seconds(16);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// A wireguard-go client of the panel with the kernel's TCP in a namespace of
// its own (the mock panel's reference peer), kept up by a helper process.
class KernelClient {
 public:
  static Result<std::unique_ptr<KernelClient>> Start(const std::string& link) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return fail(sysError(errno));
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string dir = std::string(LUMAQ_SOURCE_DIR) + "/tests/e2e/mockpanel";
      std::string script = "import sys; sys.path.insert(0, '" + dir +
                           "'); import peer; p = peer.KernelPeer.from_link(sys.stdin.readline().strip()); "
                           "p.start(); print(p.namespace, flush=True); sys.stdin.read(); p.close()";
      ::execlp("python3", "python3", "-c", script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::unique_ptr<KernelClient> c(new KernelClient());
    c->pid_ = pid;
    c->in_ = in[1];
    std::string line = link + "\n";
    if (::write(c->in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return fail("kernel peer: no input");
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') c->ns_ += ch;
    ::close(out[0]);
    if (c->ns_.empty()) return fail("the kernel peer did not start");
    return c;
  }
  ~KernelClient() {
    ::close(in_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // Runs the work on a thread that lives in the client's namespace.
  template <class F>
  Status inside(F work) {
    Status result;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        result = fail("cannot enter the kernel peer's namespace");
      } else {
        work();
      }
      if (fd >= 0) ::close(fd);
    });
    t.join();
    return result;
  }

 private:
  KernelClient() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  std::string ns_;
};

// Milliseconds of each GET of the path, on one keep-alive client.
std::vector<double> timeGets(http::Client& client, const std::string& url, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = client.get(url);
    if (!r || r->status() != 200 || !r->readUpTo(1 << 20)) continue;
    out.push_back(ms(Clock::now() - t0));
  }
  return out;
}

Status enrol(Harness& h, MockPanel& panel) {
  auto inv = panel.makeInvitation();
  if (!inv) return fail(inv.error());
  if (auto s = h.app().AcceptInvite(inv->link); !s) return s;
  auto page = h.navigated("/?setup=");
  if (!page) return fail(page.error());
  if (auto ip = h.window().enrol(*page); !ip) return fail(ip.error());
  if (auto s = panel.complete(inv->id); !s) return fail(s.error());
  if (!testing::eventually([&] { return h.app().Mode() == customerapp::Mode::Ready; })) return fail("not ready");
  return {};
}

void pageLatency(Harness& h, MockPanel& panel) {
  auto inv = panel.makeInvitation();
  if (!inv) return (void)std::printf("kernel peer: %s\n", inv.error().text().c_str());
  auto kernel = KernelClient::Start(inv->link);
  if (!kernel) return (void)std::printf("kernel peer: %s\n", kernel.error().text().c_str());

  http::OutRequest warm;
  warm.url = "/t/echo";
  (void)h.window().send(warm);
  std::vector<double> ours;
  for (int i = 0; i < kPageRequests; ++i) {
    auto t0 = Clock::now();
    auto r = h.window().get("/t/echo");
    if (!r || r->status() != 200 || !testing::readAll(*r)) continue;
    ours.push_back(ms(Clock::now() - t0));
  }
  std::vector<double> theirs;
  std::string url = "http://" + panel.nodes()[0].IP.str() + "/t/echo";
  auto s = (*kernel)->inside([&] {
    http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(20), .followRedirects = false});
    (void)timeGets(client, url, 5);
    theirs = timeGets(client, url, kPageRequests);
  });
  if (!s) std::printf("kernel peer: %s\n", s.error().text().c_str());
  std::printf("page GET /t/echo, %d requests each (ms)\n", kPageRequests);
  std::printf("  proxy + user-space tunnel : p50 %.2f  p99 %.2f  (%zu ok)\n", percentile(ours, 0.5),
              percentile(ours, 0.99), ours.size());
  std::printf("  wireguard-go + kernel TCP : p50 %.2f  p99 %.2f  (%zu ok)\n", percentile(theirs, 0.5),
              percentile(theirs, 0.99), theirs.size());
  if (!theirs.empty() && !ours.empty()) {
    std::printf("  ratio p50 ours/theirs     : %.2f\n", percentile(ours, 0.5) / percentile(theirs, 0.5));
  }
}

void failOver(Harness& h, MockPanel& panel) {
  std::vector<double> times;
  for (int trial = 0; trial < kFailOverTrials; ++trial) {
    int64_t cur = customerapp::AppTest::current(h.app());
    std::string stopped = panel.nodes()[static_cast<size_t>(cur)].IP.str();
    if (!panel.stopNode(static_cast<int>(cur))) break;
    auto t0 = Clock::now();
    bool served = false;
    while (!served && Clock::now() - t0 < kFailOverLimit) {
      auto r = h.window().get("/t/echo");
      if (!r || r->status() != 200) continue;
      auto body = testing::readAll(*r);
      served = body && body->find("\"node\":\"" + stopped + "\"") == std::string::npos;
    }
    if (served) times.push_back(ms(Clock::now() - t0));
    (void)panel.startNode(static_cast<int>(cur));
    std::this_thread::sleep_for(kSettleAfterRestart);
  }
  std::printf("fail-over, stop the node in use until a page is served by the other (%zu of %d trials, ms)\n",
              times.size(), kFailOverTrials);
  std::printf("  p50 %.0f  p99 %.0f  max %.0f   (aim: p99 <= 6500)\n", percentile(times, 0.5),
              percentile(times, 0.99), times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()));
}

void enrolTime(MockPanel& panel) {
  std::vector<double> times;
  for (int trial = 0; trial < kEnrolTrials; ++trial) {
    Harness h;
    h.realTiming = true;
    if (!h.start() || !h.window().launch(h.app().LaunchURL())) continue;
    auto t0 = Clock::now();
    if (enrol(h, panel)) times.push_back(ms(Clock::now() - t0));
  }
  std::printf("AcceptInvite to \"ready\", the window registering at once (%zu of %d trials, ms)\n", times.size(),
              kEnrolTrials);
  std::printf("  p50 %.0f  max %.0f   (aim: <= 2500)\n", percentile(times, 0.5),
              times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()));
}

int run() {
  if (auto why = MockPanel::unavailable(); !why.empty()) {
    std::printf("panel_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  auto panel = MockPanel::Start(2);
  if (!panel) {
    std::printf("panel_bench: %s\n", panel.error().text().c_str());
    return 1;
  }
  testing::LogCapture quiet;  // the node messages of the fail-overs go to a file
  if (auto s = (*panel)->toggles(R"({"hold_done":true})"); !s) {
    std::printf("panel_bench: %s\n", s.error().text().c_str());
    return 1;
  }
  {
    Harness h;
    h.realTiming = true;
    if (!h.start() || !h.window().launch(h.app().LaunchURL()) || !enrol(h, **panel)) {
      std::printf("panel_bench: could not enrol\n");
      return 1;
    }
    pageLatency(h, **panel);
    failOver(h, **panel);
  }
  enrolTime(**panel);
  return 0;
}

}  // namespace
}  // namespace lumaq

int main() { return lumaq::run(); }
