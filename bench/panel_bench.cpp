// Page requests through the App's proxy and tunnel against the same GET from
// a wireguard-go client with the kernel's TCP, in the same run and against the
// same mock panel node; then the time a fail-over takes and the time from an
// accepted invitation to "ready", both with the program's own time limits.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "enrolled_app.h"

namespace lumaq {
namespace {

using bench::Clock;
using testing::enrolApp;
using bench::KernelClient;
using bench::ms;
using bench::percentile;
using testing::Harness;
using testing::MockPanel;

constexpr int kPageRequests = 300;
constexpr int kFailOverTrials = 20;
constexpr int kEnrolTrials = 5;
constexpr auto kFailOverLimit = std::chrono::seconds(30);
// A node that was just restarted has lost its sessions; WireGuard starts a
// new handshake only once data has gone unanswered for 15 s. Trials wait
// that out so that each one measures the fail-over alone.
constexpr auto kSettleAfterRestart = std::chrono::seconds(16);

void pageLatency(Harness& h, MockPanel& panel) {
  auto inv = panel.makeInvitation();
  if (!inv) return (void)std::printf("kernel peer: %s\n", inv.error().text().c_str());
  auto kernel = KernelClient::Start(inv->link, /*quickAck=*/true);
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
    theirs = bench::timedGets(client, url, 5, kPageRequests);
  });
  if (!s) std::printf("kernel peer: %s\n", s.error().text().c_str());
  std::printf("page GET /t/echo, %d requests each (ms)\n", kPageRequests);
  std::printf("  proxy + user-space tunnel : p50 %.2f  p99 %.2f  (%zu ok)\n", percentile(ours, 0.5),
              percentile(ours, 0.99), ours.size());
  std::printf("  wireguard-go + kernel TCP : p50 %.2f  p99 %.2f  (%zu ok)\n", percentile(theirs, 0.5),
              percentile(theirs, 0.99), theirs.size());
  if (!theirs.empty() && !ours.empty()) {
    std::printf("  ratio p50 ours/theirs     : %.2f   (a figure only: no aim)\n",
                percentile(ours, 0.5) / percentile(theirs, 0.5));
    bench::figure("ratio", "page_fresh_conn_p50_ms", percentile(ours, 0.5), percentile(theirs, 0.5), 0);
  }
}

void failOver(Harness& h, MockPanel& panel) {
  std::vector<double> times;
  for (int trial = 0; trial < kFailOverTrials; ++trial) {
    int64_t cur = customerapp::AppTest::choice(h.app()).current();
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
  if (!times.empty()) bench::figure("bound", "failover_p99_ms", percentile(times, 0.99), 0, 6500);
  std::printf("  p50 %.0f  p99 %.0f  max %.0f   (aim: p99 <= 6500)\n", percentile(times, 0.5), percentile(times, 0.99),
              times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()));
}

void enrolTime(MockPanel& panel) {
  std::vector<double> times;
  for (int trial = 0; trial < kEnrolTrials; ++trial) {
    Harness h;
    if (!bench::launch(h)) continue;
    auto t0 = Clock::now();
    if (enrolApp(h, panel)) times.push_back(ms(Clock::now() - t0));
  }
  std::printf("AcceptInvite to \"ready\", the window registering at once (%zu of %d trials, ms)\n", times.size(),
              kEnrolTrials);
  if (!times.empty()) bench::figure("bound", "enrol_max_ms", *std::max_element(times.begin(), times.end()), 0, 2500);
  std::printf("  p50 %.0f  max %.0f   (aim: <= 2500)\n", percentile(times, 0.5),
              times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()));
}

Status run(MockPanel& panel) {
  {
    Harness h;
    if (!bench::launch(h) || !enrolApp(h, panel)) return fail("could not enrol");
    pageLatency(h, panel);
    failOver(h, panel);
  }
  enrolTime(panel);
  return {};
}

}  // namespace
}  // namespace lumaq

int main() { return lumaq::bench::runWithPanel("panel_bench", 2, lumaq::run); }
