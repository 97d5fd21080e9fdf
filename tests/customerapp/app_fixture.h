#pragma once
// A started App in a temporary data directory, sealed by a test protector,
// and the requests a window (or an intruder) would make to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_access.h"
#include "customerapp/app.h"
#include "http/client.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace lumaq::customerapp {

// Seals by a prefix, so the file shows both that it was sealed and what.
class TestProtector : public Protector {
 public:
  static constexpr std::string_view kSeal = "sealed:";
  Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> data) const override {
    std::vector<uint8_t> out(kSeal.begin(), kSeal.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t> data) const override {
    if (data.size() < kSeal.size() || !std::equal(kSeal.begin(), kSeal.end(), data.begin())) {
      return fail("not sealed by this user");
    }
    return std::vector<uint8_t>(data.begin() + kSeal.size(), data.end());
  }
};

// The shared temporary folder, owner-only as the real data directory is, named by text as the App names it.
class TempDir {
 public:
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return (dir_ / name).string(); }

 private:
  test::TempDir dir_{"lumaq-app-test-"};
  std::string path_ = dir_.path().string();
};

inline std::string readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
inline void writeBytes(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

struct Answer {
  unsigned status = 0;
  http::Fields header;
  std::string body;
};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    front::Options opts{.Navigate = [this](std::string_view p) {
      std::lock_guard l(navMu);
      navigated.emplace_back(p);
    }};
    options(opts);
    auto f = front::Front::New(dir.path(), std::make_shared<TestProtector>(), "test pc", std::move(opts));
    ASSERT_TRUE(f) << f.error().text();
    web = std::move(*f);
    app = &web->app();
    prepare(*web);
    auto s = web->Start();
    ASSERT_TRUE(s) << s.error().text();
  }
  virtual void options(front::Options&) {}
  virtual void prepare(front::Front&) {}

  // One request as the window's browser would send it; redirects are not followed.
  Answer send(std::string method, std::string target, http::Fields header = {}, std::string body = {}) {
    http::OutRequest req;
    req.method = std::move(method);
    req.url = web->Base() + target;
    req.header = std::move(header);
    req.body = std::move(body);
    auto r = plain.send(std::move(req));
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {};
    Answer a{r->status(), {}, {}};
    for (const auto& f : r->header()) a.header.insert(f.name_string(), f.value());
    a.body = r->readUpTo(1 << 20).value_or("");
    return a;
  }
  static http::Fields withCookie(std::string_view value, std::string_view marker = {}) {
    http::Fields h;
    h.set(http::bhttp::field::cookie, "lumaq_app=" + std::string(value));
    if (!marker.empty()) h.set("X-Requested-With", marker);
    return h;
  }
  static std::string keyOf(std::string_view launchURL) {
    return std::string(launchURL.substr(launchURL.find("k=") + 2));
  }

  // Launches with the current key and returns the session cookie handed out.
  std::string launch() {
    Answer a = send("GET", "/app/launch?k=" + keyOf(web->LaunchURL()));
    EXPECT_EQ(a.status, 303u);
    std::string set(a.header[http::bhttp::field::set_cookie]);
    EXPECT_TRUE(set.starts_with("lumaq_app=")) << set;
    return set.substr(10, 64);
  }

  std::vector<std::string> navigations() {
    std::lock_guard l(navMu);
    return navigated;
  }

  TempDir dir;
  // Before the App, so that they outlive its tasks, which the App's end waits for and which navigate.
  std::mutex navMu;
  std::vector<std::string> navigated;
  std::unique_ptr<front::Front> web;
  App* app = nullptr;  // the front's
  http::Client plain{http::ClientOptions{.followRedirects = false}};
};

}  // namespace lumaq::customerapp
