/*
 * Runs a front with its App on a data directory and plays the window against its local server.
 * Harness::start gives the front callbacks that queue navigations and panel news under mu_, which
 * the test side reads back through navigated() and panelTold(). Window makes a client for each
 * request but shares one cookie jar between them, so launch comes before requests that need the
 * session cookie. The front and saved() use the same TestProtector, so a test can open state.bin
 * from disk.
 */
#include "app_harness.h"

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "http/query.h"
#include "customerapp/state.h"
#include "platform/files.h"

namespace lumaq::testing {
namespace {

constexpr std::string_view kSealMark = "sealed:";

// Limits not set here keep the defaults of Timing.
customerapp::Timing fastTiming() {
  using std::chrono::milliseconds;
  customerapp::Timing t;
  t.poll = milliseconds(100);
  t.finishDeadline = milliseconds(3000);
  t.healthPause = milliseconds(300);
  t.probe = milliseconds(1500);
  t.dialAttempt = milliseconds(2500);
  t.nodeGet = milliseconds(5000);
  t.saveRetry = milliseconds(200);
  return t;
}

// The value of a parameter in "a=1&b=2".
std::string param(std::string_view query, std::string_view name) {
  // With "key=ab&name=test+pc" and "name", the first round drops "key=ab" and the second hands
  // "test+pc" to queryUnescape.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The last pair has no "&"; npos + 1 would wrap to 0 and give the same text again without end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    // A bare "key" without "=" also equals the name, so eq is checked too; such a pair counts as
    // absent.
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) {
      return http::queryUnescape(pair.substr(eq + 1)).value_or("");
    }
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> TestProtector::Protect(std::span<const uint8_t> data) const {
  std::vector<uint8_t> out(kSealMark.begin(), kSealMark.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Result<std::vector<uint8_t>> TestProtector::Unprotect(std::span<const uint8_t> data) const {
  // The size test comes first so that std::equal can't read past shorter data. The seal alone, 7
  // bytes, opens to an empty vector.
  if (data.size() < kSealMark.size() || !std::equal(kSealMark.begin(), kSealMark.end(), data.begin())) {
    return fail("not sealed by this test");
  }
  return std::vector<uint8_t>(data.begin() + kSealMark.size(), data.end());
}

// A failed open passes on -1, the value with which the destructor ends the capture.
LogCapture::LogCapture() { setLogFile(::open(path_.string().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)); }

// Runs before dir_ is destroyed. It sets -1 and not an earlier file, so captures don't nest.
LogCapture::~LogCapture() { setLogFile(-1); }

std::string LogCapture::text() const {
  std::ifstream in(path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The condition is tested before the clock, so it runs at least once, and a slow one can overrun
// the limit.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Result<std::string> readAll(http::Response& r) { return r.readUpTo(1 << 30); }

Result<std::string> Window::launch(const std::string& launchURL) {
  http::OutRequest req;
  req.url = launchURL;
  // Redirects stay off because the 303 and its Location are the result.
  auto r = send(std::move(req), false);
  if (!r) return fail(r.error());
  if (r->status() != 303) return failf("launch answered {}", r->status());
  return std::string(r->get(http::bhttp::field::location));
}

Result<http::Response> Window::send(http::OutRequest req, bool follow, const Context& ctx) {
  // Only paths get the base; the launch address is already complete.
  if (req.url.starts_with("/")) req.url = base_ + req.url;
  http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(60), .jar = jar_, .followRedirects = follow});
  return client.send(std::move(req), ctx);
}

Result<http::Response> Window::sendOwnCookies(http::OutRequest req) {
  req.url = base_ + req.url;
  http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(60), .followRedirects = false});
  return client.send(std::move(req));
}

std::string Window::sessionCookie() const {
  const std::string root = base_ + "/";
  const std::string all = jar_->header(boost::urls::url_view(root));
  // Each step skips the two characters of "; ": in "a=1; lumaq_app=x" semi is 3 and the rest
  // starts at 5.
  for (std::string_view rest = all; !rest.empty();) {
    size_t semi = rest.find("; ");
    std::string_view pair = rest.substr(0, semi);
    if (pair.starts_with("lumaq_app=")) return std::string(pair);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 2);
  }
  return {};
}

Result<http::Response> Window::get(std::string path, http::Fields header) {
  http::OutRequest req;
  req.url = std::move(path);
  req.header = std::move(header);
  return send(std::move(req));
}

Result<std::string> Window::enrol(const std::string& path) {
  size_t hash = path.find('#');
  // Searching from the "#" passes over the "?" of "/?setup=" and finds the one in "#enrol?key=".
  size_t mark = path.find('?', hash);
  if (hash == std::string::npos || mark == std::string::npos) return failf("not an enrolment address: {}", path);
  std::string_view fragment = std::string_view(path).substr(mark + 1);
  http::Fields accept;
  accept.set(http::bhttp::field::accept, "text/html");
  // The fragment is cut off, as a browser keeps it to itself.
  auto page = get(path.substr(0, hash), accept);
  if (!page) return fail(page.error());
  auto html = readAll(*page);
  if (!html || page->status() != 200 || html->find("Panel enrolment") == std::string::npos) {
    return failf("the enrolment page did not load ({})", page->status());
  }
  http::OutRequest reg;
  reg.method = "POST";
  reg.url = "/e/register";
  reg.header.set(http::bhttp::field::content_type, "application/json");
  reg.body =
      boost::json::serialize(boost::json::object{{"key", param(fragment, "key")}, {"name", param(fragment, "name")}});
  auto r = send(std::move(reg));
  if (!r) return fail(r.error());
  auto body = readAll(*r);
  if (!body || r->status() != 200) return failf("registering answered {}: {}", r->status(), body.value_or(""));
  // A 200 whose body is not JSON or lacks device_ip throws here instead of returning an error.
  return std::string(boost::json::parse(*body).at("device_ip").as_string());
}

Harness::Harness(std::filesystem::path dir) : dir_(std::move(dir)) {
  if (!dir_.empty()) return;
  own_.emplace("lumaq-app-");
  dir_ = own_->path();
}

// Without stop() here, mu_ and paths_ would be destroyed before front_, whose callbacks use them.
Harness::~Harness() { stop(); }

Status Harness::start() {
  front::Options opts{
      .Navigate =
          [this](std::string_view path) {
            std::lock_guard g(mu_);
            paths_.emplace_back(path);
            moved_.notify_all();
          },
      .OnPanel =
          [this](bool reachable) {
            std::lock_guard g(mu_);
            panel_.push_back(reachable);
          },
      .Version = version,
  };
  auto f = front::Front::New(dir_.string(), prot_, "test pc", std::move(opts));
  if (!f) return fail(f.error());
  front_ = std::move(*f);
  // Has to happen between New and Start, so realTiming must be set before start() is called.
  if (!realTiming) customerapp::AppTest::timing(front_->app()) = fastTiming();
  auto s = front_->Start();
  // Each start brings an empty cookie jar, so the window must launch again after a restart.
  window_ = std::make_unique<Window>(front_->Base());
  return s;
}

void Harness::stop() {
  // Done before taking mu_: the App's end waits for tasks that may be navigating, and their
  // callback needs that lock. Clearing afterwards also removes the paths they still queued. panel_
  // is kept across restarts.
  front_.reset();
  std::lock_guard g(mu_);
  paths_.clear();
}

std::vector<bool> Harness::panelTold() {
  std::lock_guard g(mu_);
  return panel_;
}

Result<std::string> Harness::navigated(std::string_view prefix) {
  std::unique_lock g(mu_);
  // One deadline covers the whole call, however many paths arrive.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    while (!paths_.empty()) {
      // Paths that don't match are dropped for good, so waiting for "/?setup=" uses up an earlier
      // "/". The prefix "/" takes whichever path is next.
      std::string p = std::move(paths_.front());
      paths_.pop_front();
      if (p.starts_with(prefix)) return p;
    }
    if (moved_.wait_until(g, until) == std::cv_status::timeout) return failf("no navigation to {}", prefix);
  }
}

// Failures come back as text in brackets, so a caller polling for a certain problem just sees no
// match yet.
std::string Harness::problem() {
  auto r = window_->get("/app/status");
  if (!r) return "(no status: " + r.error().text() + ")";
  auto body = readAll(*r);
  if (!body || r->status() != 200) return "(no status: " + std::to_string(r->status()) + ")";
  return std::string(boost::json::parse(*body).at("problem").as_string());
}

Result<customerapp::state> Harness::saved() {
  std::ifstream in(dir_ / "state.bin", std::ios::binary);
  std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A missing state.bin reads as empty, which Unprotect refuses, so the caller gets an error and
  // not an empty state.
  auto opened = prot_->Unprotect(std::span(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size()));
  if (!opened) return fail(opened.error());
  return customerapp::decodeState(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
}

}  // namespace lumaq::testing
