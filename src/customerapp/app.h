#pragma once
// The App: everything this computer knows about its connection to the
// panel, the local web front that the window talks to, and the one lock
// that guards it all.
//
// Locking: `mu` guards the members in the block marked "guarded by mu".
// A member function whose name ends in Locked runs with `mu` held and takes
// the caller's lock as a std::unique_lock&. No request to the panel and no
// call of Navigate or OnForward is made with `mu` held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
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
#include "base/fd.h"
#include "base/files.h"
#include "base/protector.h"
#include "base/secret_text.h"
#include "base/task_group.h"
#include "customerapp/mode.h"
#include "customerapp/node_order.h"
#include "customerapp/state.h"
#include "customerapp/timing.h"
#include "http/message.h"
#include "http/server.h"
#include "http/transport.h"
#include "invite/link.h"
#include "tunnel/tunnel.h"

namespace lumaq::customerapp {

using Lock = std::unique_lock<std::mutex>;
using Clock = std::function<SteadyClock::time_point()>;

// The cause of a dial that ended because its tunnel was replaced or closed
// meanwhile (the switch to the device's key, a new invitation, the way out).
inline constexpr std::string_view kTunnelReplaced = "the tunnel was replaced";

class App {
 public:
  // Reads the saved set-up; a missing file is a fresh start. Starts nothing.
  static Result<std::unique_ptr<App>> New(std::string dir, std::shared_ptr<const Protector> prot,
                                          std::string deviceName);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The local server, and the mode that the saved set-up gives.
  Status Start();
  // Stops the local server and the tunnel; saves nothing, keeps the mode.
  void Close();
  customerapp::Mode Mode();
  std::string Base() const { return base; }
  std::string LaunchURL();
  // Tells the panel when set up and connected, then clears the set-up here.
  Status Forget();

  // Starts an enrolment from an invitation link.
  Status AcceptInvite(std::string_view link);
  // A link handed over by a later start of the app (empty: only come
  // forward), with that start's activation token for the window (or none).
  Status TakeLink(std::string_view link, std::string_view activation = {});
  // A new launch key for a window that lost its cookie, at most 3 a minute.
  void Relaunch();
  // Whether the window should take the panel as reachable: false from when
  // the app found no node answering until one answers, or until the health
  // loop finds a mode without the panel.
  bool PanelReachable();

 private:
  friend struct AppTest;
  App(std::string dir, std::shared_ptr<const Protector> prot, std::string deviceName, std::string launchKey);

  // saved set-up
  std::string statePath() const;
  Status save(Lock& held);
  // A save that must not be lost: a failure is logged with the given prefix,
  // shown as the problem and retried until a save succeeds.
  void saveOrRetryLocked(Lock& held, std::string_view logPrefix);
  void keepSaving();
  // The problem the set-up page and the status show: the last failed
  // enrolment's, and a set-up that could not be saved.
  std::string problemLocked(Lock& held) const;
  void tellForget();
  static std::string randomHex(size_t n);

  // Runs the work on a task of its own; the App waits for it when destroyed.
  void spawn(std::function<void()> task);
  // Sleeps with the lock released; false once the App is closed.
  bool pauseLocked(Lock& held, SteadyClock::duration d);

  // enrolment
  std::string enrolPath();
  std::string enrolPathLocked(Lock& held);
  Status enrolLocked(Lock& held);
  // Navigates the window to the path once it has launched; callers run it
  // as a task of its own (spawn), never with mu held.
  void show(std::string path);
  void watch(int64_t g);
  void learnDeviceIPLocked(Lock& held, std::string_view text);
  void finish(int64_t g);
  void failLocked(Lock& held, std::string text);

  // panel nodes and dialing
  struct NodeAnswer {
    unsigned status = 0;
    std::string body;
  };
  Status tunnelLocked(Lock& held, std::string_view key, InnerAddr ip, const std::vector<invite::Node>& nodes);
  std::vector<int64_t> orderLocked(Lock& held);
  Result<Fd> dial(const Context& ctx);
  Result<NodeAnswer> nodeGet(std::string_view path);
  Status probe(tunnel::Tunnel& t, const invite::Node& n) const;
  void health();
  // True when the current node or another one answered.
  bool failOver(const std::shared_ptr<tunnel::Tunnel>& t, const std::vector<invite::Node>& list, int64_t cur);
  // Records what the app last found of the panel; OnPanel hears each change.
  void panelAnswers(bool yes);

  // local web front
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
  void forwardToPanel(http::Request& req, http::ResponseWriter& w, http::Transport& tr);
  void relayToPanel(http::Request& req, http::ResponseWriter& w, http::Transport& tr, const Context& ctx,
                    const std::atomic<bool>& failedOver);
  // The window's own poll of the invitation's status, read whole (up to
  // 1 MiB) while enrolling so that its address is learned; nullopt when the
  // answer is not such a poll and streams through untouched.
  Result<std::optional<std::string>> checkWatchedAnswer(http::Request& req, http::Response& resp);
  void relayUpgrade(http::Request& req, http::ResponseWriter& w, http::Response& resp, std::string_view asked,
                    const Context& ctx);
  // The unreachable answer; the cause goes to the log unless the request was given up on purpose.
  void proxyError(http::Request& req, http::ResponseWriter& w, const Error& e, bool logged = true);

  // Set by New, read-only afterwards.
  std::string dir;
  std::shared_ptr<const Protector> prot;
  std::string deviceName;

 public:
  // Set by the shell between New and Start, read-only afterwards.
  std::function<void(std::string_view path)> Navigate;
  SecretText ForwardToken;
  // With the activation token that the later start was given (empty: none).
  std::function<void(std::string_view activation)> OnForward;
  // Called from any task (never with mu held) when the panel stops or starts
  // answering; the shell's version only posts to the window.
  std::function<void(bool reachable)> OnPanel;
  std::string Version;

 private:
  // ---- guarded by mu ----
  SecretText launchKey;
  SecretText cookie;
  std::vector<SteadyClock::time_point> relaunches;
  // ---- end of guarded ----

  // Set by Start before the first request, read-only afterwards.
  std::string base;
  std::unique_ptr<http::Server> srv;

  std::mutex mu;

  // ---- guarded by mu ----
  state st;
  customerapp::Mode mode = customerapp::Mode::None;
  std::string problem;
  std::shared_ptr<tunnel::Tunnel> tn;  // shared so that a dial outside mu keeps it alive
  std::vector<invite::Node> nodes;
  NodeChoice choice;  // among nodes: the one in use and the ones down
  int64_t gen = 0;
  bool closed = false;
  std::map<int64_t, std::function<void()>> inflight;
  int64_t nextReq = 0;
  std::shared_ptr<http::Transport> proxyTr;
  SecretText addKey;
  SecretText addLink;
  // Why the set-up in st is not on the disk yet; a retry is running while set.
  std::optional<std::string> unsaved;
  // ---- end of guarded ----

  // The time limits, and the monotonic clock of the relaunch limit and the
  // down marks; tests shorten the one and move the other by hand.
  Timing timing;
  Clock now = [] { return SteadyClock::now(); };
  // Writes state.bin; tests put a disk that fills and empties in its place.
  std::function<Status(const std::filesystem::path&, std::string_view, FileAccess)> writeFile = writeFileAtomic;
  std::condition_variable wake;  // with mu: ends pauses once closed is set
  // Apart from mu, so that a change reaches OnPanel in the order found.
  std::mutex reachMu;
  bool reachable = true;  // guarded by reachMu
  std::thread serveTask;
  TaskGroup tasks{"app task"};
};

}  // namespace lumaq::customerapp
