#pragma once
// An App on a temporary data directory with shortened time limits, a window
// that talks to its local server the way the real window does, and the log
// captured for checks.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_access.h"
#include "support/temp_dir.h"
#include "http/client.h"

namespace lumaq::testing {

// Seals by a fixed prefix: enough to tell sealed bytes from plain JSON.
class TestProtector : public Protector {
 public:
  Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> data) const override;
  Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t> data) const override;
};

// The process log goes to a file while one of these lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;
  bool contains(std::string_view s) const { return text().find(s) != std::string::npos; }

 private:
  test::TempDir dir_{"lumaq-log-"};
  std::filesystem::path path_ = dir_ / "log";
};

// Polls the condition every 20 ms until it holds or the limit passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A window: one cookie jar, requests to the App's local server.
class Window {
 public:
  explicit Window(std::string base) : base_(std::move(base)), jar_(std::make_shared<http::CookieJar>()) {}
  // Follows the launch address once; returns the Location of its 303.
  Result<std::string> launch(const std::string& launchURL);
  Result<http::Response> send(http::OutRequest req, bool follow = true, const Context& ctx = Context());
  Result<http::Response> get(std::string path, http::Fields header = {});
  // Without the jar: the request's own Cookie header goes as it is.
  Result<http::Response> sendOwnCookies(http::OutRequest req);
  // What the panel's enrolment page does: loads the page and registers the
  // device with the key and name of the address's fragment; the device address.
  Result<std::string> enrol(const std::string& path);
  const std::string& base() const { return base_; }
  // "lumaq_app=" and the session cookie the launch handed out; empty before it.
  std::string sessionCookie() const;
  // For a client of its own that keeps its connection, as a browser does.
  const std::shared_ptr<http::CookieJar>& jar() const { return jar_; }

 private:
  std::string base_;
  std::shared_ptr<http::CookieJar> jar_;
};

// A body read whole.
Result<std::string> readAll(http::Response& r);

class Harness {
 public:
  explicit Harness(std::filesystem::path dir = {});
  // Keeps the program's own time limits instead of the shortened ones.
  bool realTiming = false;
  ~Harness();
  // New and Start on the directory; failures of Start are returned.
  Status start();
  // Closes and drops the App (the directory stays), as a process end does.
  void stop();
  customerapp::App& app() { return front_->app(); }
  front::Front& front() { return *front_; }
  Window& window() { return *window_; }
  // The next path the App navigated the window to that starts with prefix.
  Result<std::string> navigated(std::string_view prefix);
  // What the App told the window of the panel so far (OnPanel), in order.
  std::vector<bool> panelTold();
  Result<customerapp::state> saved();
  // The problem the set-up page shows, as the status endpoint tells the launched window.
  std::string problem();
  const std::filesystem::path& dir() const { return dir_; }
  std::string version = "9.8.7-test";

 private:
  std::optional<test::TempDir> own_;  // when no folder was given
  std::filesystem::path dir_;
  std::shared_ptr<TestProtector> prot_ = std::make_shared<TestProtector>();
  std::unique_ptr<front::Front> front_;
  std::unique_ptr<Window> window_;
  std::mutex mu_;
  std::condition_variable moved_;
  std::deque<std::string> paths_;
  std::vector<bool> panel_;
};

}  // namespace lumaq::testing
