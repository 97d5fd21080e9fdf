// Small requests on kept connections and bursts of parallel ones, through the
// window's road (local server, proxy, user-space tunnel) against a
// wireguard-go client with the kernel's TCP, in the same run and against the
// same mock panel node; and the app's own status route on loopback.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <cstdio>
#include <thread>

#include "enrolled_app.h"

namespace lumaq {
namespace {

using bench::KernelClient;
using bench::percentile;
using bench::timedGet;
using testing::enrolApp;
using testing::Harness;
using testing::MockPanel;

constexpr std::string_view kSmallPage = "/t/large?n=1024";
constexpr std::string_view kSmallPagePath = "/t/large";
constexpr int kKeptRequests = 300;
constexpr int kWarmRequests = 5;
constexpr int kParallel = 50;
constexpr int kBurstRequests = 1000;
constexpr auto kRequestLimit = std::chrono::seconds(30);
constexpr double kStatusAimMs = 1.0;
constexpr double kKeptAimRatio = 1.2;

http::Client keptClient(std::shared_ptr<http::CookieJar> jar = nullptr) {
  return http::Client(http::ClientOptions{.timeout = kRequestLimit, .jar = std::move(jar), .followRedirects = false});
}

// A thread in the peer's namespace that runs one job at a time, so that the
// peer's requests can alternate with ours and a busy moment of the machine
// falls on both alike.
class PeerThread {
 public:
  explicit PeerThread(KernelClient& peer)
      : thread_([this, &peer] {
          (void)peer.inside([this] { loop(); });
          std::lock_guard lock(mu_);
          stopped_ = true;
          cv_.notify_all();
        }) {}
  ~PeerThread() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // False when the thread could not enter the namespace.
  bool run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    job_ = std::move(job);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !job_ || stopped_; });
    return !job_;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return job_ || done_; });
      if (!job_) return;
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool done_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

struct Kept {
  std::vector<double> ours, theirs;
};

// GETs on one kept connection each, ours and the peer's in turn.
Result<Kept> keptGets(http::Client& ours, const std::string& oursUrl, PeerThread& peer, http::Client& theirs,
                      const std::string& theirsUrl) {
  Kept k;
  for (int i = 0; i < kWarmRequests + kKeptRequests; ++i) {
    auto o = timedGet(ours, oursUrl);
    std::optional<double> t;
    if (!peer.run([&] { t = timedGet(theirs, theirsUrl); })) return fail("cannot enter the kernel peer's namespace");
    if (i < kWarmRequests) continue;
    if (o) k.ours.push_back(*o);
    if (t) k.theirs.push_back(*t);
  }
  return k;
}

struct Burst {
  std::vector<double> times;
  int failed = 0;
  long newConnections = 0;    // accepted by the panel's namespace, the app's health probes included
  long carryingRequests = 0;  // of the panel's connections, those that carried the burst's requests
};

// TCP connections the panel's namespace has accepted so far.
Result<long> panelAccepts(const std::string& ns) {
  long opens = -1;
  auto s = KernelClient::inNamespace(ns, [&] {
    FILE* f = std::fopen("/proc/thread-self/net/snmp", "r");
    if (f == nullptr) return;
    char line[1024];
    bool header = true;
    // "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens ..." and then its values.
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::string_view(line).starts_with("Tcp:")) {
        if (!header) std::sscanf(line, "Tcp: %*d %*d %*d %*d %*d %ld", &opens);
        header = false;
      }
    }
    std::fclose(f);
  });
  if (!s) return fail(s.error());
  if (opens < 0) return fail("no TCP counters in the panel's namespace");
  return opens;
}

// The panel's connections that carried requests for `path` since its log was last cleared. The app's
// health loop also opens a connection to the node every 3 s, which it closes unused; a burst that happens
// to span one would otherwise count it against whichever side was measuring.
Result<long> connectionsWithRequests(MockPanel& panel, std::string_view path) {
  auto log = panel.control("GET", "/requests?path=" + std::string(path));
  if (!log) return fail(log.error());
  if (!log->is_array()) return fail("the mock panel's request log is not a list");
  std::set<std::pair<std::string, int64_t>> connections;
  for (const auto& r : log->as_array()) {
    const auto* o = r.if_object();
    const auto* client = o ? o->if_contains("client") : nullptr;
    const auto* port = o ? o->if_contains("port") : nullptr;
    if (!client || !client->is_string() || !port || !port->is_int64()) {
      return fail("the mock panel logged a request without its caller's address");
    }
    connections.emplace(client->as_string(), port->as_int64());
  }
  return static_cast<long>(connections.size());
}

// kParallel clients, each on a connection of its own, share kBurstRequests GETs.
template <class MakeClient>
Burst burst(const std::string& url, const std::string& panelNs, MakeClient make) {
  Burst b;
  auto before = panelAccepts(panelNs);
  std::atomic<int> next{0}, failed{0};
  std::vector<std::vector<double>> each(kParallel);
  std::vector<std::thread> threads;
  for (int t = 0; t < kParallel; ++t) {
    threads.emplace_back([&, t] {
      http::Client client = make();
      while (next.fetch_add(1) < kBurstRequests) {
        if (auto ms = timedGet(client, url)) {
          each[static_cast<size_t>(t)].push_back(*ms);
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto after = panelAccepts(panelNs);
  for (auto& v : each) b.times.insert(b.times.end(), v.begin(), v.end());
  b.failed = failed;
  b.newConnections = before && after ? *after - *before : -1;
  return b;
}

// Runs a burst and counts the panel's connections that carried its requests; the count is taken from
// this thread because a burst may run in a namespace where the panel's control port is not reachable.
template <class RunBurst>
Result<Burst> countedBurst(MockPanel& panel, RunBurst run) {
  if (auto cleared = panel.control("POST", "/requests/clear"); !cleared) return fail(cleared.error());
  Burst b = run();
  auto n = connectionsWithRequests(panel, kSmallPagePath);
  if (!n) return fail(n.error());
  b.carryingRequests = *n;
  return b;
}

void printBurst(const char* who, const Burst& b) {
  std::printf("  %-27s: p50 %.2f  p99 %.2f  failed %d  new connections to the panel %ld (%ld with requests)\n", who,
              percentile(b.times, 0.5), percentile(b.times, 0.99), b.failed, b.newConnections, b.carryingRequests);
}

Status measure(Harness& h, MockPanel& panel) {
  auto state = panel.control("GET", "/state");
  if (!state) return fail(state.error());
  const auto* nsField = state->is_object() ? state->as_object().if_contains("namespace") : nullptr;
  if (nsField == nullptr || !nsField->is_string()) return fail("the mock panel named no namespace");
  const std::string panelNs(nsField->as_string());

  auto inv = panel.makeInvitation();
  if (!inv) return fail(inv.error());
  auto kernel = KernelClient::Start(inv->link, /*quickAck=*/true);
  if (!kernel) return fail(kernel.error());
  const std::string ours = h.window().base() + std::string(kSmallPage);
  const std::string theirs = "http://" + panel.nodes()[0].IP.str() + std::string(kSmallPage);

  auto window = keptClient(h.window().jar());
  auto status = bench::timedGets(window, h.window().base() + "/app/status", kWarmRequests, kKeptRequests);
  auto peerClient = keptClient();
  Result<Kept> kept;
  {
    PeerThread peer(**kernel);
    kept = keptGets(window, ours, peer, peerClient, theirs);
  }
  if (!kept) return fail(kept.error());
  const auto& oursKept = kept->ours;
  const auto& theirsKept = kept->theirs;
  std::printf("GET %s, %d requests on one kept connection each, in turn (ms)\n", std::string(kSmallPage).c_str(),
              kKeptRequests);
  std::printf("  local server + proxy + tunnel: p50 %.2f  p99 %.2f  (%zu ok)\n", percentile(oursKept, 0.5),
              percentile(oursKept, 0.99), oursKept.size());
  std::printf("  wireguard-go + kernel TCP    : p50 %.2f  p99 %.2f  (%zu ok)\n", percentile(theirsKept, 0.5),
              percentile(theirsKept, 0.99), theirsKept.size());
  std::printf("GET /app/status on one kept loopback connection: p50 %.3f  p99 %.3f ms  (%zu ok)\n",
              percentile(status, 0.5), percentile(status, 0.99), status.size());

  // Each burst starts without idle connections to the node, as the peer does.
  if (auto tr = front::FrontTest::proxyTransport(h.front())) tr->closeIdleConnections();
  auto oursCounted =
      countedBurst(panel, [&] { return burst(ours, panelNs, [&] { return keptClient(h.window().jar()); }); });
  if (!oursCounted) return fail(oursCounted.error());
  Status peerRan;
  auto theirsCounted = countedBurst(panel, [&] {
    Burst b;
    peerRan = (*kernel)->inside([&] { b = burst(theirs, panelNs, [] { return keptClient(); }); });
    return b;
  });
  if (!peerRan) return peerRan;
  if (!theirsCounted) return fail(theirsCounted.error());
  const Burst& oursBurst = *oursCounted;
  const Burst& theirsBurst = *theirsCounted;
  std::printf("%d GETs of %s by %d clients at once (ms)\n", kBurstRequests, std::string(kSmallPage).c_str(), kParallel);
  printBurst("local server + proxy + tunnel", oursBurst);
  printBurst("wireguard-go + kernel TCP", theirsBurst);

  bench::figure("ratio", "kept_get_p50_ms", percentile(oursKept, 0.5), percentile(theirsKept, 0.5), kKeptAimRatio);
  bench::figure("bound", "app_status_p50_ms", percentile(status, 0.5), 0, kStatusAimMs);
  bench::figure("atmost", "burst50_p99_ms", percentile(oursBurst.times, 0.99), percentile(theirsBurst.times, 0.99), 0);
  bench::figure("atmost", "burst50_failed", oursBurst.failed, theirsBurst.failed, 0);
  bench::figure("atmost", "burst50_new_conns", static_cast<double>(oursBurst.carryingRequests),
                static_cast<double>(theirsBurst.carryingRequests), 0);
  return {};
}

Status run(MockPanel& panel) {
  Harness h;
  if (!bench::launch(h) || !enrolApp(h, panel)) return fail("could not enrol");
  return measure(h, panel);
}

}  // namespace
}  // namespace lumaq

int main() { return lumaq::bench::runWithPanel("proxy_bench", 1, lumaq::run); }
