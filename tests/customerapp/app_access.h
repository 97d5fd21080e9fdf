#pragma once
// The App's inside, for tests only: what they may see and set inside an App
// (its time limits, its clock, and the fields they check or arrange).
#include "customerapp/app.h"

namespace lumaq::customerapp {

struct AppTest {
  static Timing& timing(App& a) { return a.timing; }
  static Clock& now(App& a) { return a.now; }
  static void setClock(App& a, Clock c) { a.now = std::move(c); }
  static std::mutex& mu(App& a) { return a.mu; }
  static state& st(App& a) { return a.st; }
  static std::string problem(App& a) {
    Lock l(a.mu);
    return a.problem;
  }
  static int64_t current(App& a) {
    Lock l(a.mu);
    return a.current;
  }
  static DownMap down(App& a) {
    Lock l(a.mu);
    return a.down;
  }
  static std::string cookie(App& a) {
    Lock l(a.mu);
    return std::string(a.cookie.reveal());
  }
  static size_t inflight(App& a) {
    Lock l(a.mu);
    return a.inflight.size();
  }
  static void arrange(App& a, const std::function<void(App&)>& f) {
    Lock l(a.mu);
    f(a);
  }
  static std::vector<int64_t> order(App& a) {
    Lock l(a.mu);
    return a.orderLocked(l);
  }
  static Result<Fd> dial(App& a, const Context& ctx) { return a.dial(ctx); }
  static std::shared_ptr<http::Transport> proxyTransport(App& a) {
    Lock l(a.mu);
    return a.proxyTr;
  }
  static Result<App::NodeAnswer> nodeGet(App& a, std::string_view path) { return a.nodeGet(path); }
  static std::string statePath(const App& a) { return a.statePath(); }
  static Status save(App& a) {
    Lock l(a.mu);
    return a.save(l);
  }
  // Fields an arrangement sets.
  static std::vector<invite::Node>& nodes(App& a) { return a.nodes; }
  static int64_t& currentRef(App& a) { return a.current; }
  static DownMap& downRef(App& a) { return a.down; }
  static customerapp::Mode& mode(App& a) { return a.mode; }
  // Fields set under the App's lock.
  static void setMode(App& a, Mode m) {
    Lock l(a.mu);
    a.mode = m;
  }
  static void setProblem(App& a, std::string p) {
    Lock l(a.mu);
    a.problem = std::move(p);
  }
  static void setState(App& a, state st) {
    Lock l(a.mu);
    a.st = std::move(st);
  }
  static state getState(App& a) {
    Lock l(a.mu);
    return a.st;
  }
};

}  // namespace lumaq::customerapp
