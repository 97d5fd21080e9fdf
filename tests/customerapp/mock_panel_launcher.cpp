// The mock panel for Windows tests under Wine, which cannot start host programs: a launcher on the host
// (tests/e2e/mockpanel/launcher.py, started by ctest) runs `panel.py up` for them. Its address, or why
// no panel can run, is in the file that LUMAQ_MOCK_PANEL_LAUNCHER names.
#include <cstdlib>
#include <fstream>

#include "http/client.h"
#include "mock_panel.h"

namespace lumaq::testing {
namespace {

constexpr std::string_view kEnv = "LUMAQ_MOCK_PANEL_LAUNCHER";
constexpr std::string_view kUnavailable = "unavailable: ";
// The panel brings up its nodes (wireguard-go, a namespace) before it answers.
constexpr auto kStartLimit = std::chrono::seconds(90);

// The launcher's state file: "127.0.0.1:<port>", or "unavailable: <why>".
Result<std::string> launcherState() {
  const char* file = std::getenv(std::string(kEnv).c_str());
  if (file == nullptr || *file == '\0') return failf("{} is not set (ctest starts the launcher)", kEnv);
  std::string line;
  if (!std::getline(std::ifstream(file), line)) return failf("no mock panel launcher state in {}", file);
  return line;
}

}  // namespace

std::string MockPanel::unavailable() {
  auto state = launcherState();
  if (state && state->starts_with(kUnavailable)) return state->substr(kUnavailable.size());
  return {};
}

Result<std::unique_ptr<MockPanel>> MockPanel::Start(int nodes) {
  auto address = launcherState();
  if (!address) return fail(address.error());
  http::Client client(http::ClientOptions{.timeout = kStartLimit});
  http::OutRequest req;
  req.method = "POST";
  req.url = "http://" + *address + "/panels";
  req.body = fmt::format(R"({{"nodes":{}}})", nodes);
  req.header.set(http::bhttp::field::content_type, "application/json");
  auto r = client.send(std::move(req));
  if (!r) return fail(wrap("mock panel launcher", r.error()));
  auto text = r->readUpTo(1 << 20);
  if (!text) return fail(wrap("mock panel launcher", text.error()));
  if (r->status() != 200) return failf("mock panel launcher: {} {}", r->status(), *text);
  std::unique_ptr<MockPanel> p(new MockPanel());
  if (auto s = p->describe(*text); !s) return fail(s.error());
  return p;
}

// The launcher reaps the panel once it has shut down.
MockPanel::~MockPanel() { (void)control("POST", "/shutdown"); }

}  // namespace lumaq::testing
