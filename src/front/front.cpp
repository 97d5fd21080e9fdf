/*
 * Builds the front around its App, runs the local server on a thread of its own and takes both
 * down again. New wires the App's hooks to the front, Start opens the port before it starts the
 * App, and the hooks then call show and endInflight from the App's side. Both copy what they need
 * under mu and act after releasing it.
 */
#include "front/front.h"

#include "base/log.h"
#include "base/random.h"
#include "base/task.h"
#include "front/access.h"

namespace lumaq::front {

Front::Front(Options opts, std::string launchKey) : opts(std::move(opts)), launchKey(std::move(launchKey)) {}

// Close comes first so that serve can return and the join can end. It also runs when New fails
// half-way, with srv and core still null.
Front::~Front() {
  Close();
  if (serveTask.joinable()) serveTask.join();
  srv.reset();   // waits for the connection threads, which use this front and its App
  core.reset();  // waits for the App's tasks, which may show a path through this front
}

Result<std::unique_ptr<Front>> Front::New(std::string dir, std::shared_ptr<const Protector> prot,
                                          std::string deviceName, Options opts) {
  std::unique_ptr<Front> f(new Front(std::move(opts), randomHex(kSecretBytes)));
  Front* self = f.get();
  // The hooks hold a bare pointer to the front, so the App must not outlive it.
  auto app = customerapp::App::New(std::move(dir), std::move(prot), std::move(deviceName),
                                   customerapp::AppOptions{
                                       .Navigate = [self](std::string_view path) { self->show(path); },
                                       .OnForward = f->opts.OnForward,
                                       .OnPanel = f->opts.OnPanel,
                                       .OnFailOver = [self] { self->endInflight(); },
                                   });
  if (!app) return fail(app.error());
  f->core = std::move(*app);
  return f;
}

Status Front::Start() {
  // Port 0 lets the system pick a free port, so base is known only after listening.
  auto listener = http::Listener::listen("127.0.0.1", 0);
  if (!listener) return fail(listener.error());
  base = "http://" + listener->address();
  srv = std::make_unique<http::Server>(handler());
  serveTask = std::thread([this, l = std::move(*listener)]() mutable {
    runTask("app server", [&] {
      auto s = srv->serve(std::move(l));
      if (!s && s.error().text() != http::kServerClosed) logf("app server: {}", s.error().text());
    });
  });
  return core->Start();
}

void Front::Close() {
  if (srv) srv->close();
  if (core) core->Close();
}

std::string Front::LaunchURL() {
  Lock lock(mu);
  return base + std::string(kLaunchPath) + std::string(launchKey.reveal());
}

void Front::show(std::string_view path) {
  bool launched = false;
  {
    Lock l(mu);
    // A cookie exists only between a successful launch and the next relaunch.
    launched = !cookie.empty();
  }
  if (launched && opts.Navigate) opts.Navigate(path);
}

void Front::endInflight() {
  std::map<int64_t, std::function<void()>> cancels;
  {
    Lock l(mu);
    // The swap empties the map, so a request that later erases its own id finds nothing, which is
    // harmless.
    cancels.swap(inflight);
  }
  for (auto& [id, cancel] : cancels) cancel();
  if (proxyTr) proxyTr->closeIdleConnections();
}

}  // namespace lumaq::front
