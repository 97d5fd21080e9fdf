#pragma once
// The App: everything this computer knows about its connection to the
// panel (the saved set-up, the enrolment, the tunnel and its nodes, the
// health loop) and the one lock that guards it. The web front above it
// reaches it only through the public operations.
//
// Locking: `mu` guards the members in the block marked "guarded by mu".
// A member function whose name ends in Locked runs with `mu` held and takes
// the caller's lock as a std::unique_lock&. No request to the panel and no
// hook of AppOptions is called with `mu` held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
#include "invite/link.h"
#include "tunnel/tunnel.h"

namespace lumaq::customerapp {

using Lock = std::unique_lock<std::mutex>;
using Clock = std::function<SteadyClock::time_point()>;

// The cause of a dial that ended because its tunnel was replaced or closed
// meanwhile (the switch to the device's key, a new invitation, the way out).
inline constexpr std::string_view kTunnelReplaced = "the tunnel was replaced";

// What the App tells the ones above it. Given to New, fixed afterwards;
// each may be empty, and each is called from any task, never with mu held.
struct AppOptions {
  // Shows the path in the window.
  std::function<void(std::string_view path)> Navigate;
  // With the activation token that the later start was given (empty: none).
  std::function<void(std::string_view activation)> OnForward;
  // The panel stopped or started answering; the shell's version only posts to the window.
  std::function<void(bool reachable)> OnPanel;
  // The health loop moved away from the node in use: what runs over it is to be given up.
  std::function<void()> OnFailOver;
};

// Where this computer stands, read at once.
struct Standing {
  customerapp::Mode mode = customerapp::Mode::None;
  bool enrolled = false;
  std::string problem;
};

class App {
 public:
  // Reads the saved set-up; a missing file is a fresh start. Starts nothing.
  static Result<std::unique_ptr<App>> New(std::string dir, std::shared_ptr<const Protector> prot,
                                          std::string deviceName, AppOptions opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The health loop, and the mode that the saved set-up gives.
  Status Start();
  // Stops the tunnel and the loops; saves nothing, keeps the mode.
  void Close();
  customerapp::Mode Mode();
  // The mode, whether this computer is set up, and the problem the set-up page shows.
  Standing Where();
  // Tells the panel when set up and connected, then clears the set-up here.
  Status Forget();

  // Starts an enrolment from an invitation link.
  Status AcceptInvite(std::string_view link);
  // A link handed over by a later start of the app (empty: only come
  // forward), with that start's activation token for the window (or none).
  Status TakeLink(std::string_view link, std::string_view activation = {});
  // Where the window opens the enrolment under way ("/" without one).
  std::string enrolPath();
  // The window's own poll of the invitation's status, read whole by the
  // proxy while enrolling (watchedPoll): its address is learned from it.
  void WatchedAnswer(std::string_view body);
  // The nodes of the saved set-up.
  std::vector<invite::Node> SavedNodes();

  // A connection to the panel's HTTP port on the first node that answers.
  Result<Fd> dial(const Context& ctx);
  // Whether the window should take the panel as reachable: false from when
  // the app found no node answering until one answers, or until the health
  // loop finds a mode without the panel.
  bool PanelReachable();

  // Runs the work on a task of its own; the App waits for it when destroyed.
  void Spawn(std::move_only_function<void()> task);

 private:
  friend struct AppTest;
  App(std::string dir, std::shared_ptr<const Protector> prot, std::string deviceName, AppOptions opts);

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

  // Sleeps with the lock released; false once the App is closed.
  bool pauseLocked(Lock& held, SteadyClock::duration d);

  // enrolment
  std::string enrolPathLocked(Lock& held, int64_t g);
  Status enrolLocked(Lock& held);
  // Navigates the window to the path; callers run it as a task of its own
  // (Spawn), never with mu held.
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
  // The tunnel of the key and nodes in place of the one before; the
  // generation it runs in.
  Result<int64_t> tunnelLocked(Lock& held, std::string_view key, InnerAddr ip, const std::vector<invite::Node>& nodes);
  // Closes the tunnel: a new generation begins, which ends the tasks of the old one.
  void dropTunnelLocked(Lock& held);
  std::vector<int64_t> orderLocked(Lock& held);
  Result<NodeAnswer> nodeGet(std::string_view path);
  Status probe(tunnel::Tunnel& t, const invite::Node& n) const;
  void health();
  // True when the current node or another one answered.
  bool failOver(const std::shared_ptr<tunnel::Tunnel>& t, const std::vector<invite::Node>& list, int64_t cur);
  // Records what the app last found of the panel; OnPanel hears each change.
  void panelAnswers(bool yes);

  // Set by New, read-only afterwards.
  std::string dir;
  std::shared_ptr<const Protector> prot;
  std::string deviceName;
  const AppOptions opts;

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
  // Why the set-up in st is not on the disk yet; a retry is running while set.
  std::optional<std::string> unsaved;
  // ---- end of guarded ----

  // The time limits, and the monotonic clock of the finishing deadline and
  // the down marks; tests shorten the one and move the other by hand.
  Timing timing;
  Clock now = [] { return SteadyClock::now(); };
  // Writes state.bin; tests put a disk that fills and empties in its place.
  std::function<Status(const std::filesystem::path&, std::string_view, FileAccess)> writeFile = writeFileAtomic;
  std::condition_variable wake;  // with mu: ends pauses once closed is set
  // Apart from mu, so that a change reaches OnPanel in the order found.
  std::mutex reachMu;
  bool reachable = true;  // guarded by reachMu
  TaskGroup tasks{"app task"};
};

}  // namespace lumaq::customerapp
