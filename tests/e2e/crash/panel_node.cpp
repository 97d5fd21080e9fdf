/*
 * Serves HTTP inside the test's process over a WireGuard tunnel. Start brings up the tunnel, then
 * the listener on its inner address, then a detached accept loop. Each accepted connection gets a
 * thread of its own, which reads one request head, asks the shared handler and sends a single
 * answer. Peers join later through allow, under a lock.
 */
#include "panel_node.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

namespace lumaq::testing {
namespace {

constexpr uint16_t kPanelPort = 80;
constexpr size_t kHeadLimit = 16 * 1024;
constexpr timeval kReadLimit{3, 0};

// "GET /path HTTP/1.1..." up to the blank line; empty when the peer only
// connected (the App's probes) or sent nothing in time.
std::string readHead(int fd) {
  std::string head;
  char buf[2048];
  // The size is checked before each read, so a head can pass the limit by up to 2047 bytes; one
  // cut off here is still parsed.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeadLimit) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

void answer(Fd conn, const std::shared_ptr<PanelNode::Handler>& handler) {
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &kReadLimit, sizeof kReadLimit);
  std::string head = readHead(conn.get());
  size_t sp1 = head.find(' ');
  // For "GET /x HTTP/1.1" the spaces are at 3 and 6, giving "GET" and "/x". An empty head has
  // none, so the handler is not called.
  size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return;
  std::string_view h(head);
  NodeAnswer a = (*handler)(h.substr(0, sp1), h.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string out = fmt::format(
      "HTTP/1.1 {} Answer\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      a.status, a.body.size(), a.body);
  (void)!::send(conn.get(), out.data(), out.size(), MSG_NOSIGNAL);
}

}  // namespace

Result<std::unique_ptr<PanelNode>> PanelNode::Start(std::string_view privateKey, InnerAddr addr, int port,
                                                    Handler handler) {
  std::unique_ptr<PanelNode> n(new PanelNode());
  auto tn = tunnel::Tunnel::Start(privateKey, addr, port);
  if (!tn) return fail(wrap("the node's tunnel", tn.error()));
  n->tn_ = std::move(*tn);
  auto l = netstack::Listener::open(addr, kPanelPort);
  if (!l) return fail(wrap("the node's listener", l.error()));
  n->listener_ = std::move(*l);
  // Set before the accept thread starts, since serve copies the pointer for each connection.
  n->handler_ = std::make_shared<Handler>(std::move(handler));
  // The node lives until the process is killed or ends.
  std::thread([p = n.get()] { p->serve(); }).detach();
  return n;
}

void PanelNode::serve() {
  for (;;) {
    auto conn = listener_->accept(Context());
    if (!conn) return;
    std::thread(answer, std::move(*conn), handler_).detach();
  }
}

Status PanelNode::allow(std::string_view publicKey, InnerAddr ip) {
  // Held across SetPeers too, which takes the whole list: otherwise a shorter list could land
  // after a longer one.
  std::lock_guard l(mu_);
  for (const tunnel::Peer& p : peers_) {
    if (p.PublicKey == publicKey) return {};
  }
  peers_.push_back(tunnel::Peer{std::string(publicKey), ip, "", 0});
  return tn_->SetPeers(peers_);
}

}  // namespace lumaq::testing
