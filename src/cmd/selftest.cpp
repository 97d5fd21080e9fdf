#include "cmd/selftest.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/deferred.h"
#include "front/front.h"
#include "http/client.h"
#include "invite/link.h"
#include "platform/files.h"
#include "tunnel/keys.h"
#include "winshell/protector.h"

namespace lumaq::cmd {
namespace {

constexpr std::string_view kSample = "lumaqx";  // six ASCII letters
constexpr std::string_view kDeviceName = "SELFTEST";
constexpr std::string_view kSetUpText = "Set up this computer";
constexpr std::string_view kLinkIP = "10.91.0.9";
constexpr std::string_view kNodeEndpoint = "127.0.0.1:9";
constexpr std::string_view kNodeIP = "10.89.0.1";
constexpr customerapp::Mode kExpected = customerapp::Mode::Enrolling;

struct Fetched {
  unsigned status = 0;
  std::string body;
  std::string err = "<nil>";  // the error's text, "<nil>" for none
};

// One GET: no answer gives status 0 and the error; otherwise the whole body
// (a failure to read leaves what was read).
Fetched fetch(http::Client& client, std::string url) {
  Fetched f;
  auto resp = client.get(std::move(url));
  if (!resp) {
    f.err = resp.error().text();
    return f;
  }
  f.status = resp->status();
  char buf[16 << 10];
  for (;;) {
    auto n = resp->read(buf);
    if (!n || *n == 0) break;
    f.body.append(buf, *n);
  }
  resp->close();
  return f;
}

Result<std::filesystem::path> makeTempDir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(wrap(std::string(kSelftestDirPrefix), sysError(ec)));
  auto dir = platform::makeOwnerOnlyDir(tmp, kSelftestDirPrefix);
  // With /tmp as the temporary directory, the error's context reads "mkdtemp
  // /tmp/lumaq-customer-selftest-XXXXXX".
  if (!dir) return fail(wrap("mkdtemp " + (tmp / kSelftestDirPrefix).string() + "XXXXXX", sysError(dir.error())));
  return *dir;
}

Result<std::string> madeUpLink() {
  auto device = tunnel::KeyPair();
  auto node = tunnel::KeyPair();
  invite::Link l;
  l.Version = 1;
  l.Key = device ? device->privateKey : "";
  // Dereferenced without a check because the text is a constant here; a changed kLinkIP or kNodeIP
  // must still parse.
  l.IP = *InnerAddr::parse(kLinkIP);
  l.Nodes.push_back(invite::Node{std::string(kNodeEndpoint), node ? node->publicKey : "", *InnerAddr::parse(kNodeIP)});
  return invite::String(l);
}

Status checks(const std::filesystem::path& dir, const std::shared_ptr<const Protector>& prot) {
  std::span<const uint8_t> sample(reinterpret_cast<const uint8_t*>(kSample.data()), kSample.size());
  auto sealed = prot->Protect(sample);
  if (!sealed) return fail(wrap("protect", sealed.error()));
  auto opened = prot->Unprotect(*sealed);
  if (!opened || !std::equal(opened->begin(), opened->end(), sample.begin(), sample.end())) {
    return failf("protect round trip: {}", opened ? "<nil>" : opened.error().text());
  }

  auto made = front::Front::New(dir.string(), prot, std::string(kDeviceName));
  if (!made) return fail(made.error());
  std::unique_ptr<front::Front> first = std::move(*made);
  // Closed on the way out: the directory it works in is about to go.
  Deferred closeFirst([&first] { first->Close(); });
  if (auto s = first->Start(); !s) return s;

  http::Client plain;
  http::Client withCookies(http::ClientOptions{.jar = std::make_shared<http::CookieJar>()});
  if (Fetched f = fetch(plain, first->Base() + "/"); f.status != 403) {
    return failf("without the launch: {} {}", f.status, f.err);
  }
  std::string launch = first->LaunchURL();
  if (Fetched f = fetch(withCookies, launch); f.status != 200 || f.body.find(kSetUpText) == std::string::npos) {
    return failf("launch: {} {}", f.status, f.err);
  }
  if (fetch(plain, launch).status != 403) return fail("the launch key worked twice");

  auto link = madeUpLink();
  if (auto s = first->app().AcceptInvite(*link); !s) return fail(wrap("taking a link", s.error()));
  if (auto m = first->app().Mode(); m != kExpected) return failf("mode {} after a link", customerapp::modeName(m));
  first->Close();

  auto again = front::Front::New(dir.string(), prot, std::string(kDeviceName));
  if (!again) return fail(wrap("reading the saved state back", again.error()));
  std::unique_ptr<front::Front> second = std::move(*again);
  Deferred closeSecond([&second] { second->Close(); });
  if (auto s = second->Start(); !s) return s;
  if (auto m = second->app().Mode(); m != kExpected) return failf("mode {} after a restart", customerapp::modeName(m));
  return {};
}

}  // namespace

SelftestProtector selftestProtector() {
  return {std::make_shared<winshell::Protector>(), [] {}};
}

Status runSelftest(const std::function<SelftestProtector()>& source) {
  auto dir = makeTempDir();
  if (!dir) return fail(dir.error());
  // Declared before the protector is obtained, so it runs after the protector's clean-up and also
  // if obtaining it throws.
  Deferred removeDir([d = *dir] {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  });
  SelftestProtector p = source();
  Deferred cleanup(p.cleanup);
  return checks(*dir, p.protector);
}

}  // namespace lumaq::cmd
