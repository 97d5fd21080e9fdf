#include "cmd/run.h"

#include <memory>
#include <thread>

#include "base/deferred.h"
#include "base/log.h"
#include "base/task.h"
#include "cmd/data_dir.h"
#include "cmd/host.h"
#include "cmd/running.h"
#include "cmd/start_script.h"
#include "cmd/window.h"
#include "customerapp/app.h"
#include "winshell/open_external.h"
#include "winshell/protector.h"
#include "winshell/scheme.h"
#include "winshell/single_instance.h"
#include "winshell/window.h"

namespace lumaq::cmd {
namespace {

constexpr std::string_view kScheme = "lumaq-control";
constexpr std::string_view kSchemeDescription = "lumaq control invitation";

void registerScheme() {
  std::string exe = executablePath();
  if (exe.empty()) return;
  if (auto s = winshell::RegisterScheme(kScheme, kSchemeDescription, exe); !s) {
    logf("registering lumaq-control links: {}", s.error().text());
  }
}

Result<boost::json::value> openExternal(const boost::json::array& args) {
  if (args.size() != 1 || !args[0].is_string()) return fail("openExternal takes one address (text)");
  if (auto s = winshell::OpenExternal(args[0].as_string()); !s) return fail(s.error());
  return nullptr;
}

// The command-line link is taken beside the message loop; a refusal is
// shown while the app runs on.
void takeLinkInTheBackground(std::shared_ptr<customerapp::App> app, std::string link) {
  std::thread([app = std::move(app), link = std::move(link)] {
    runTask("invitation", [&] {
      if (auto s = app->AcceptInvite(link); !s) {
        logf("invitation: {}", s.error().text());
        winshell::MessageBox(kBoxTitle, s.error().text());
      }
    });
  }).detach();
}

}  // namespace

Status run(const std::string& link, bool debug) {
  auto dir = dataDir();
  if (!dir) return fail(dir.error());
  openLog(*dir);
  // The hand-over starts no toolkit, so the desktop's token for this start
  // goes to the window that comes forward instead.
  if (!winshell::SingleInstance(kProgramName)) return handOver(*dir, link, activationToken());
  registerScheme();

  auto made = customerapp::App::New(dir->string(), std::make_shared<winshell::Protector>(), hostName());
  if (!made) return fail(made.error());
  // Shared with the tasks that may outlive the loop (the link, relaunches).
  std::shared_ptr<customerapp::App> app = std::move(*made);
  app->Version = kVersion;

  auto shown = Window::create({*dir, debug});
  if (!shown) return shown.error() == Window::NoWindow::kClosed ? Status{} : fail(noWindow());
  std::unique_ptr<Window> window = std::move(*shown);
  Deferred closeWindow([&] { window->close(); });
  winshell::FitToScreen(window->handle(), kWindowWidth, kWindowHeight);

  // The hooks only post to the UI thread; a posted step runs only while the
  // window exists, and the window goes before the App.
  Window::Poster post = window->poster();
  Window* w = window.get();
  customerapp::App* a = app.get();
  app->Navigate = [post, w, a](std::string_view path) {
    post([w, a, p = std::string(path)] { w->navigate(a->Base() + p); });
  };
  app->ForwardToken = SecretText(randomToken());
  winshell::NativeWindow handle = window->handle();
  app->OnForward = [post, handle](std::string_view activation) {
    post([handle, a = std::string(activation)] { winshell::ToFront(handle, a); });
  };
  app->OnPanel = [post, w](bool reachable) {
    post([w, reachable] { w->push("panel", boost::json::object{{"reachable", reachable}}); });
  };

  if (auto s = app->Start(); !s) return s;
  Deferred closeApp([&] { app->Close(); });
  // Logged before the record exists, so whoever sees the record finds the line.
  logf("{} {} on {}", kProgramName, kVersion, app->Base());
  Deferred removeRecord(writeRunning(*dir, app->Base(), app->ForwardToken.reveal()));

  if (auto s = window->bind("openExternal", openExternal); !s) return s;
  auto relaunch = [app](const boost::json::array& args) -> Result<boost::json::value> {
    if (!args.empty()) return fail("appRelaunch takes no arguments");
    std::thread([app] { runTask("relaunch", [&] { app->Relaunch(); }); }).detach();
    return nullptr;
  };
  if (auto s = window->bind("appRelaunch", relaunch); !s) return s;
  auto reachable = [app](const boost::json::array& args) -> Result<boost::json::value> {
    if (!args.empty()) return fail("appPanelReachable takes no arguments");
    return app->PanelReachable();
  };
  if (auto s = window->bind("appPanelReachable", reachable); !s) return s;
  window->addStartScript(kStartScript);
  window->navigate(app->LaunchURL());
  if (!link.empty()) takeLinkInTheBackground(app, link);
  window->run();
  return {};
}

}  // namespace lumaq::cmd
