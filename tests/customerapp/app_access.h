#pragma once
// The App's inside, for tests only: its time limits and clock, the fields a
// test arranges, and the node choice, the dialer and the saving that tests
// reach without the local server; and the web front's clock, proxied
// requests and proxy transport.
#include "customerapp/app.h"
#include "front/front.h"

namespace lumaq::customerapp {

struct AppTest {
  // Before Start: tests shorten the one and move the other by hand.
  static Timing& timing(App& a) { return a.timing; }
  static void setClock(App& a, Clock c) { a.now = std::move(c); }

  // The fields a test sets or looks at, under the App's lock.
  struct Inside {
    state& st;
    customerapp::Mode& mode;
    std::string& problem;
  };
  static void arrange(App& a, const std::function<void(Inside&)>& f) {
    Lock l(a.mu);
    Inside in{a.st, a.mode, a.problem};
    f(in);
  }
  static state saved(App& a) {
    Lock l(a.mu);
    return a.st;
  }
  static NodeChoice choice(App& a) {
    Lock l(a.mu);
    return a.choice;
  }
  // Node 0 in use and nothing down, as with a new tunnel.
  static void resetChoice(App& a) {
    Lock l(a.mu);
    a.choice = NodeChoice(static_cast<int64_t>(a.nodes.size()));
  }
  static Result<Fd> dial(App& a, const Context& ctx) { return a.dial(ctx); }
  static Result<App::NodeAnswer> nodeGet(App& a, std::string_view path) { return a.nodeGet(path); }
  static Status save(App& a) {
    Lock l(a.mu);
    return a.save(l);
  }
  // What writes state.bin, and the pause before a failed save is tried again.
  using Writer = std::function<Status(const std::filesystem::path&, std::string_view, FileAccess)>;
  static void setSaving(App& a, Writer w, SteadyClock::duration retry) {
    Lock l(a.mu);
    a.writeFile = std::move(w);
    a.timing.saveRetry = retry;
  }
  static void learnDeviceIP(App& a, std::string_view text) {
    Lock l(a.mu);
    a.learnDeviceIPLocked(l, text);
  }
  static void failEnrolment(App& a, std::string text) {
    Lock l(a.mu);
    a.failLocked(l, std::move(text));
  }
  static std::string problem(App& a) {
    Lock l(a.mu);
    return a.problemLocked(l);
  }
};

}  // namespace lumaq::customerapp

namespace lumaq::front {

struct FrontTest {
  // Before Start: the clock of the relaunch limit.
  static void setClock(Front& f, customerapp::Clock c) { f.now = std::move(c); }
  static size_t inflight(Front& f) {
    Lock l(f.mu);
    return f.inflight.size();
  }
  static std::shared_ptr<http::Transport> proxyTransport(Front& f) { return f.proxyTr; }
};

}  // namespace lumaq::front
