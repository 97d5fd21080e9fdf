#pragma once
// A mock panel of two nodes started once per test suite (PanelSuite), and an App enrolled with it once per
// suite for the suites that drive the ready App (EnrolledSuite); a test skips where the panel cannot run (no
// root).
#include <gtest/gtest.h>

#include "customerapp/enrol_app.h"

namespace lumaq::testing {

class PanelSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!MockPanel::unavailable().empty()) return;
    auto p = MockPanel::Start(2);
    ASSERT_TRUE(p) << p.error().text();
    panel = std::move(*p).release();
  }
  static void TearDownTestSuite() {
    delete panel;
    panel = nullptr;
  }
  void SetUp() override {
    if (auto why = MockPanel::unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(panel);
  }

  static inline MockPanel* panel = nullptr;
};

class EnrolledSuite : public PanelSuite {
 protected:
  static void SetUpTestSuite() {
    PanelSuite::SetUpTestSuite();
    if (panel == nullptr) return;
    h = new Harness();
    ASSERT_TRUE(h->start());
    ASSERT_TRUE(h->window().launch(h->front().LaunchURL()));
    // The panel reports "done" only when the window has fetched its answer.
    ASSERT_TRUE(panel->toggles(R"({"hold_done":true})"));
    auto enrolled = enrolApp(*h, *panel);
    ASSERT_TRUE(enrolled) << enrolled.error().text();
  }
  static void TearDownTestSuite() {
    delete h;
    h = nullptr;
    PanelSuite::TearDownTestSuite();
  }
  void SetUp() override {
    PanelSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(h && h->app().Mode() == customerapp::Mode::Ready);
  }

  static inline Harness* h = nullptr;
};

}  // namespace lumaq::testing
