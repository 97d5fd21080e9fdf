#pragma once
// The enrolment steps that the suites and the benchmarks share, apart from GoogleTest.
#include "customerapp/app_harness.h"
#include "customerapp/mock_panel.h"

namespace lumaq::testing {

// A fresh invitation accepted, registered by the window and completed by the panel, until the App is ready.
inline Status enrolApp(Harness& h, MockPanel& panel) {
  auto inv = panel.makeInvitation();
  if (!inv) return fail(wrap("invitation", inv.error()));
  if (auto s = h.app().AcceptInvite(inv->link); !s) return fail(wrap("accepting the invitation", s.error()));
  auto page = h.navigated("/?setup=");
  if (!page) return fail(wrap("the enrolment page", page.error()));
  if (auto ip = h.window().enrol(*page); !ip) return fail(wrap("registering", ip.error()));
  if (auto s = panel.complete(inv->id); !s) return fail(wrap("completing", s.error()));
  if (!eventually([&] { return h.app().Mode() == customerapp::Mode::Ready; })) return fail("the App did not get ready");
  return {};
}

}  // namespace lumaq::testing
