#include "mock_panel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "http/client.h"

namespace lumaq::testing {
namespace {

constexpr int kStartLimitMs = 60000;
constexpr auto kStopLimit = std::chrono::seconds(20);
constexpr auto kControlLimit = std::chrono::seconds(30);

std::string panelScript() { return std::string(LUMAQ_SOURCE_DIR) + "/tests/e2e/mockpanel/panel.py"; }

// The first line the process prints, within the start limit.
Result<std::string> readLine(int fd) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("the mock panel did not start in time");
    pollfd p{.fd = fd, .events = POLLIN};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return fail("the mock panel ended before it was up (see its standard error)");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::string MockPanel::unavailable() {
  if (::geteuid() != 0) return "the mock panel needs root (network namespaces, TUN devices)";
  if (::access("/dev/net/tun", F_OK) != 0) return "the mock panel needs /dev/net/tun";
  if (::access("/usr/bin/wireguard-go", X_OK) != 0) return "the mock panel needs wireguard-go";
  return {};
}

Result<std::unique_ptr<MockPanel>> MockPanel::Start(int nodes) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(sysError(errno));
  std::string count = std::to_string(nodes);
  std::string script = panelScript();
  pid_t pid = ::fork();
  if (pid < 0) return fail(sysError(errno));
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    const char* argv[] = {"python3", script.c_str(), "up", "--nodes", count.c_str(), "--lifetime", "900", nullptr};
    ::execvp("python3", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::unique_ptr<MockPanel> p(new MockPanel());
  p->pid_ = pid;
  p->out_ = pipeFds[0];
  auto line = readLine(p->out_);
  if (!line) return fail(line.error());
  boost::system::error_code ec;
  auto v = boost::json::parse(*line, ec);
  if (ec || !v.is_object()) return fail("the mock panel printed no description");
  p->control_ = std::string(v.at("control").as_string());
  for (const auto& n : v.at("nodes").as_array()) {
    p->nodes_.push_back(invite::Node{.Endpoint = std::string(n.at("endpoint").as_string()),
                                     .PublicKey = std::string(n.at("public_key").as_string()),
                                     .IP = *InnerAddr::parse(n.at("ip").as_string())});
  }
  return p;
}

MockPanel::~MockPanel() {
  (void)control("POST", "/shutdown");
  auto until = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (out_ >= 0) ::close(out_);
}

Result<boost::json::value> MockPanel::control(std::string method, std::string path, std::string body) {
  http::Client client(http::ClientOptions{.timeout = kControlLimit});
  http::OutRequest req;
  req.method = std::move(method);
  req.url = "http://" + control_ + path;
  req.body = std::move(body);
  if (!req.body.empty()) req.header.set(http::bhttp::field::content_type, "application/json");
  auto r = client.send(std::move(req));
  if (!r) return fail(r.error());
  auto text = r->readUpTo(1 << 24);
  if (!text) return fail(text.error());
  if (r->status() / 100 != 2) return failf("mock panel control {}: {} {}", path, r->status(), *text);
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec) return failf("mock panel control {}: not JSON", path);
  return v;
}

Result<MockPanel::Invitation> MockPanel::makeInvitation() {
  auto v = control("POST", "/invitations");
  if (!v) return fail(v.error());
  return Invitation{.id = v->at("id").to_number<int64_t>(),
                    .ip = std::string(v->at("ip").as_string()),
                    .link = std::string(v->at("link").as_string())};
}

namespace {
Status done(Result<boost::json::value> v) {
  if (!v) return fail(v.error());
  return {};
}
Result<boost::json::array> array(Result<boost::json::value> v) {
  if (!v) return fail(v.error());
  if (!v->is_array()) return fail("mock panel: not a list");
  return v->as_array();
}
}  // namespace

Status MockPanel::expire(int64_t id) { return done(control("POST", fmt::format("/invitations/{}/expire", id))); }
Status MockPanel::complete(int64_t id) { return done(control("POST", fmt::format("/invitations/{}/done", id))); }
Status MockPanel::toggles(std::string_view json) { return done(control("POST", "/toggles", std::string(json))); }
Status MockPanel::stopNode(int i) { return done(control("POST", fmt::format("/nodes/{}/stop", i))); }
Status MockPanel::startNode(int i) { return done(control("POST", fmt::format("/nodes/{}/start", i))); }
Status MockPanel::blockNode(int i) { return done(control("POST", fmt::format("/nodes/{}/block", i))); }
Status MockPanel::unblockNode(int i) { return done(control("POST", fmt::format("/nodes/{}/unblock", i))); }
Status MockPanel::clearRequests() { return done(control("POST", "/requests/clear")); }
Result<boost::json::array> MockPanel::devices() { return array(control("GET", "/devices")); }
Result<boost::json::array> MockPanel::requests(std::string_view path) {
  return array(control("GET", path.empty() ? std::string("/requests") : fmt::format("/requests?path={}", path)));
}

}  // namespace lumaq::testing
