#pragma once
// The local web front that the window talks to: the cookie-guarded server
// on 127.0.0.1, its launch and hand-over, the app's own pages and
// endpoints, and the reverse proxy to the panel. It owns the App and reaches
// it through the App's public operations only; what is its own (the window's
// keys, the invitations for further devices, the proxied requests in flight)
// it guards with a lock of its own.
//
// Locking: `mu` guards the members in the block marked "guarded by mu"; it is
// never held while the App is called.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/protector.h"
#include "base/secret_text.h"
#include "customerapp/app.h"
#include "http/message.h"
#include "http/server.h"
#include "http/transport.h"

namespace lumaq::front {

using customerapp::Lock;

// What the shell gives the front; fixed once given to New.
struct Options {
  // Shows base + path in the window; the front calls it only once the window has launched, or to relaunch it.
  std::function<void(std::string_view path)> Navigate;
  // The token that a later start of the app must present to hand a link over.
  SecretText ForwardToken;
  std::function<void(std::string_view activation)> OnForward;
  std::function<void(bool reachable)> OnPanel;
  // Sent to the panel with proxied requests when not empty.
  std::string Version;
};

class Front {
 public:
  // The App on the saved set-up of dir, with the front's hooks. Starts nothing.
  static Result<std::unique_ptr<Front>> New(std::string dir, std::shared_ptr<const Protector> prot,
                                            std::string deviceName, Options opts = {});
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // The local server, then the App's own start.
  Status Start();
  // Stops the local server and the App.
  void Close();
  customerapp::App& app() { return *core; }
  std::string Base() const { return base; }
  std::string LaunchURL();
  // A new launch key for a window that lost its cookie, at most 3 a minute.
  void Relaunch();

 private:
  friend struct FrontTest;
  Front(Options opts, std::string launchKey);

  // The App's Navigate: the window is shown a path only once it has launched.
  void show(std::string_view path);
  // The App's OnFailOver: the proxied requests in flight end, and the idle connections to the old node close.
  void endInflight();

  http::Handler handler();
  http::Handler guard(http::Handler h);
  void launch(http::Request& req, http::ResponseWriter& w);
  void forward(http::Request& req, http::ResponseWriter& w);
  void home(http::Request& req, http::ResponseWriter& w);
  void setup(http::Request& req, http::ResponseWriter& w);
  void status(http::Request& req, http::ResponseWriter& w);
  void invite(http::Request& req, http::ResponseWriter& w);
  void forget(http::Request& req, http::ResponseWriter& w);
  void deviceKey(http::Request& req, http::ResponseWriter& w);
  void deviceLink(http::Request& req, http::ResponseWriter& w);
  void deviceQR(http::Request& req, http::ResponseWriter& w);
  http::Handler proxy();
  void forwardToPanel(http::Request& req, http::ResponseWriter& w);
  void relayToPanel(http::Request& req, http::ResponseWriter& w, customerapp::Mode m, const Context& ctx,
                    const std::atomic<bool>& failedOver);
  // The window's own poll of the invitation's status, read whole (up to a
  // limit) while enrolling and handed to the App, which learns its address;
  // nullopt when the answer is not such a poll and streams through untouched.
  Result<std::optional<std::string>> checkWatchedAnswer(http::Request& req, http::Response& resp, customerapp::Mode m);
  void relayUpgrade(http::Request& req, http::ResponseWriter& w, http::Response& resp, std::string_view asked,
                    const Context& ctx);
  // The unreachable answer; the cause goes to the log unless the request was given up on purpose.
  void proxyError(http::Request& req, http::ResponseWriter& w, const Error& e, bool logged = true);

  // Set by New, read-only afterwards.
  const Options opts;
  std::unique_ptr<customerapp::App> core;

  // Set by Start before the first request, read-only afterwards.
  std::string base;
  std::unique_ptr<http::Server> srv;
  std::shared_ptr<http::Transport> proxyTr;

  std::mutex mu;

  // ---- guarded by mu ----
  SecretText launchKey;
  SecretText cookie;
  std::vector<SteadyClock::time_point> relaunches;
  SecretText addKey;
  SecretText addLink;
  std::map<int64_t, std::function<void()>> inflight;
  int64_t nextReq = 0;
  // ---- end of guarded ----

  // The monotonic clock of the relaunch limit; tests move it by hand.
  customerapp::Clock now = [] { return SteadyClock::now(); };
  std::thread serveTask;
};

}  // namespace lumaq::front
