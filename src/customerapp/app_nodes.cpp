// The panel's nodes: the tunnel with one peer per node, the order in which
// nodes are tried, the dialer of every client that talks to the panel, and
// the health loop that moves away from a node that stopped answering.
#include <fmt/format.h>

#include <array>

#include "base/log.h"
#include "customerapp/app.h"
#include "http/client.h"

namespace lumaq::customerapp {
namespace {

constexpr uint16_t kPanelPort = 80;
constexpr int64_t kPeerKeepalive = 25;
constexpr size_t kNodeGetBodyLimit = 65536;
constexpr std::string_view kPanelOrigin = "http://node";
constexpr std::string_view kNoNodeAnswers = "no panel node answers";

tunnel::DialAddress panelAddress(const invite::Node& n) { return {n.IP, kPanelPort}; }

}  // namespace

void App::dropTunnelLocked(Lock&) {
  ++gen;
  if (!tn) return;
  tn->Close();
  tn.reset();
}

Result<int64_t> App::tunnelLocked(Lock& held, std::string_view key, InnerAddr ip,
                                  const std::vector<invite::Node>& list) {
  dropTunnelLocked(held);
  auto t = tunnel::Tunnel::Start(key, ip, 0);
  if (!t) return fail(t.error());
  std::vector<tunnel::Peer> peers;
  peers.reserve(list.size());
  for (const auto& n : list) {
    peers.push_back(
        tunnel::Peer{.PublicKey = n.PublicKey, .IP = n.IP, .Endpoint = n.Endpoint, .Keepalive = kPeerKeepalive});
  }
  if (auto s = (*t)->SetPeers(peers); !s) logf("tunnel: {}", s.error().text());
  tn = std::move(*t);
  nodes = list;
  choice = NodeChoice(static_cast<int64_t>(list.size()));
  return gen;
}

std::vector<int64_t> App::orderLocked(Lock&) { return choice.order(now()); }

Result<Fd> App::dial(const Context& ctx) {
  Lock l(mu);
  std::vector<int64_t> order = orderLocked(l);
  std::shared_ptr<tunnel::Tunnel> t = tn;
  std::vector<invite::Node> list = nodes;
  l.unlock();
  if (!t || list.empty()) return fail("not connected");
  Error last;
  for (int64_t i : order) {
    const invite::Node& n = list[static_cast<size_t>(i)];
    auto fd = t->DialContext(ctx.withTimeout(timing.dialAttempt), panelAddress(n));
    // The caller that gave up, or a tunnel replaced meanwhile, says nothing about the node.
    if (!fd && ctx.done()) return fail(wrap(kNoNodeAnswers, fd.error()));
    l.lock();
    const bool replaced = tn != t;
    if (!replaced && fd) choice.answered(i);
    if (!replaced && !fd) choice.failed(i, now());
    l.unlock();
    if (fd) {
      panelAnswers(true);
      return fd;
    }
    if (replaced) return fail(wrap(kNoNodeAnswers, Error(std::string(kTunnelReplaced))));
    logf("node {} did not answer: {}", n.Endpoint, fd.error().text());
    last = fd.error();
  }
  panelAnswers(false);
  return fail(wrap(kNoNodeAnswers, last));
}

Result<App::NodeAnswer> App::nodeGet(std::string_view path) {
  // A new transport without keep-alive makes each call dial afresh, so an answer cannot come over
  // a connection left from an earlier tunnel.
  auto tr = std::make_shared<http::Transport>(
      http::TransportOptions{.dialer = [this](const Context& c) { return dial(c); }, .keepAlive = false});
  http::Client client(http::ClientOptions{.transport = tr, .timeout = timing.nodeGet});
  auto r = client.get(fmt::format("{}{}", kPanelOrigin, path));
  if (!r) return fail(r.error());
  NodeAnswer a{.status = r->status()};
  // What arrived before a read failed still counts as the body.
  std::array<char, 16384> buf;
  while (a.body.size() < kNodeGetBodyLimit) {
    // Never asks for more than the room left: with 60000 bytes held, at most 5536 are read instead
    // of 16384.
    auto n = r->read(std::span<char>(buf.data(), std::min(buf.size(), kNodeGetBodyLimit - a.body.size())));
    if (!n || *n == 0) break;
    a.body.append(buf.data(), *n);
  }
  r->close();
  return a;
}

Status App::probe(tunnel::Tunnel& t, const invite::Node& n) const {
  auto fd = t.DialContext(Context().withTimeout(timing.probe), panelAddress(n));
  if (!fd) return fail(fd.error());
  return {};
}

void App::health() {
  Lock l(mu);
  for (;;) {
    if (!pauseLocked(l, timing.healthPause)) return;
    std::shared_ptr<tunnel::Tunnel> t = tn;
    std::vector<invite::Node> list = nodes;
    int64_t cur = choice.current();
    customerapp::Mode m = mode;
    l.unlock();
    if (!t || list.empty() || (m != Mode::Ready && m != Mode::Enrolling)) {
      panelAnswers(true);  // nothing of the panel is shown that could be missed
      l.lock();
      continue;
    }
    bool answered = failOver(t, list, cur);
    l.lock();
    if (tn != t) continue;
    l.unlock();
    panelAnswers(answered);
    l.lock();
  }
}

bool App::failOver(const std::shared_ptr<tunnel::Tunnel>& t, const std::vector<invite::Node>& list, int64_t cur) {
  if (probe(*t, list[static_cast<size_t>(cur)])) return true;
  logf("node {} stopped answering", list[static_cast<size_t>(cur)].Endpoint);
  Lock l(mu);
  if (tn != t) return false;
  choice.failed(cur, now());
  std::vector<int64_t> order = orderLocked(l);
  l.unlock();
  bool answered = false;
  for (int64_t i : order) {
    if (i == cur || !probe(*t, list[static_cast<size_t>(i)])) continue;
    l.lock();
    if (tn == t) choice.switchTo(i);
    l.unlock();
    logf("now using node {}", list[static_cast<size_t>(i)].Endpoint);
    answered = true;
    break;
  }
  if (opts.OnFailOver) opts.OnFailOver();
  return answered;
}

}  // namespace lumaq::customerapp
