#pragma once
// What the benchmarks of the App against the mock panel share: the panel started as they need it, an App
// enrolled with it on the program's own time limits, and timed GETs.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "customerapp/enrol_app.h"
#include "http/client.h"
#include "kernel_client.h"

namespace lumaq::bench {

// Milliseconds of an answered GET (status 200, body read), nothing for a failed one.
inline std::optional<double> timedGet(http::Client& client, const std::string& url) {
  auto t0 = Clock::now();
  auto r = client.get(url);
  if (!r || r->status() != 200 || !r->readUpTo(1 << 20)) return std::nullopt;
  return ms(Clock::now() - t0);
}

// The answered ones of `n` GETs on one client, after `warm` untimed ones.
inline std::vector<double> timedGets(http::Client& client, const std::string& url, int warm, int n) {
  for (int i = 0; i < warm; ++i) (void)timedGet(client, url);
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    if (auto t = timedGet(client, url)) out.push_back(*t);
  }
  return out;
}

// The App started with real timing and its window on the launch address.
inline bool launch(testing::Harness& h) {
  h.realTiming = true;
  return h.start() && h.window().launch(h.front().LaunchURL());
}

// Runs the benchmark `name` against a mock panel of `nodes` nodes that holds each enrolment's "done" for the
// window to fetch; the program's exit status. Where the panel cannot run (no root), it is skipped.
inline int runWithPanel(const char* name, int nodes, const std::function<Status(testing::MockPanel&)>& body) {
  if (auto why = testing::MockPanel::unavailable(); !why.empty()) {
    std::printf("%s: skipped: %s\n", name, why.c_str());
    return 0;
  }
  auto panel = testing::MockPanel::Start(nodes);
  if (!panel) {
    std::printf("%s: %s\n", name, panel.error().text().c_str());
    return 1;
  }
  testing::LogCapture quiet;  // the nodes' messages go to a file
  auto s = (*panel)->toggles(R"({"hold_done":true})");
  if (s) s = body(**panel);
  if (!s) {
    std::printf("%s: %s\n", name, s.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace lumaq::bench
