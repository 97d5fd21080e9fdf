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
#include "front/front.h"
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

// The command-line link is taken beside the message loop, as a task of the
// App; a refusal is shown while the app runs on, by a thread that holds
// nothing of the App, so that a box left unanswered does not hold up the way
// out.
void takeLinkInTheBackground(customerapp::App& app, std::string link) {
  app.Spawn([&app, link = std::move(link)] {
    auto s = app.AcceptInvite(link);
    if (s) return;
    logf("invitation: {}", s.error().text());
    std::thread([text = s.error().text()] {
      runTask("invitation", [&] { winshell::MessageBox(kBoxTitle, text); });
    }).detach();
  });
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

  auto shown = Window::create({*dir, debug});
  if (!shown) return shown.error() == Window::NoWindow::kClosed ? Status{} : fail(noWindow());
  std::unique_ptr<Window> window = std::move(*shown);
  Deferred closeWindow([&] { window->close(); });
  winshell::FitToScreen(window->handle(), kWindowWidth, kWindowHeight);

  // The hooks only post to the UI thread; a posted step runs only while the
  // window exists, and only in its loop, which begins after base is set. The
  // front and its App wait for their tasks (the link, relaunches) when they go.
  Window::Poster post = window->poster();
  Window* w = window.get();
  const winshell::NativeWindow handle = window->handle();
  const SecretText token(randomToken());
  std::string base;  // written on this thread before the loop runs
  auto made = front::Front::New(
      dir->string(), std::make_shared<winshell::Protector>(), hostName(),
      front::Options{
          .Navigate =
              [post, w, &base](std::string_view path) {
                post([w, &base, p = std::string(path)] { w->navigate(base + p); });
              },
          .ForwardToken = SecretText(token),
          .OnForward =
              [post, handle](std::string_view activation) {
                post([handle, a = std::string(activation)] { winshell::ToFront(handle, a); });
              },
          .OnPanel =
              [post, w](bool reachable) {
                post([w, reachable] { w->push("panel", boost::json::object{{"reachable", reachable}}); });
              },
          .Version = std::string(kVersion),
      });
  if (!made) return fail(made.error());
  std::unique_ptr<front::Front> web = std::move(*made);

  if (auto s = web->Start(); !s) return s;
  base = web->Base();
  Deferred closeApp([&] { web->Close(); });
  // Logged before the record exists, so whoever sees the record finds the line.
  logf("{} {} on {}", kProgramName, kVersion, base);
  Deferred removeRecord(writeRunning(*dir, base, token.reveal()));

  if (auto s = window->bind("openExternal", openExternal); !s) return s;
  front::Front* f = web.get();
  auto relaunch = [f](const boost::json::array& args) -> Result<boost::json::value> {
    if (!args.empty()) return fail("appRelaunch takes no arguments");
    f->app().Spawn([f] { f->Relaunch(); });
    return nullptr;
  };
  if (auto s = window->bind("appRelaunch", relaunch); !s) return s;
  auto reachable = [f](const boost::json::array& args) -> Result<boost::json::value> {
    if (!args.empty()) return fail("appPanelReachable takes no arguments");
    return f->app().PanelReachable();
  };
  if (auto s = window->bind("appPanelReachable", reachable); !s) return s;
  window->addStartScript(kStartScript);
  window->navigate(web->LaunchURL());
  if (!link.empty()) takeLinkInTheBackground(web->app(), link);
  window->run();
  return {};
}

}  // namespace lumaq::cmd
