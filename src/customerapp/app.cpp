#include "customerapp/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/random.h"
#include "base/task.h"
#include "customerapp/access.h"
#include "http/client.h"

namespace lumaq::customerapp {
namespace {

constexpr std::string_view kStateFile = "state.bin";

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(wrap("open " + path, sysError(errno)));
  std::string data;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(wrap("read " + path, sysError(errno)));
    if (n == 0) return data;
    data.append(chunk, static_cast<size_t>(n));
  }
}

// Writes the whole file with owner-only permissions and flushes it to the disk.
Status writeSynced(const std::string& path, std::span<const uint8_t> data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail(wrap("open " + path, sysError(errno)));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(wrap("write " + path, sysError(errno)));
    data = data.subspan(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail(wrap("sync " + path, sysError(errno)));
  if (::close(fd.release()) != 0) return fail(wrap("close " + path, sysError(errno)));
  return {};
}

// Makes a rename in the directory durable.
Status syncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(wrap("open " + dir, sysError(errno)));
  if (::fsync(fd.get()) != 0) return fail(wrap("sync " + dir, sysError(errno)));
  return {};
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

App::App(std::string dir, std::shared_ptr<const Protector> prot, std::string deviceName, std::string launchKey)
    : dir(std::move(dir)),
      prot(std::move(prot)),
      deviceName(std::move(deviceName)),
      Navigate([](std::string_view) {}),
      launchKey(std::move(launchKey)) {}

App::~App() {
  Close();
  if (serveTask.joinable()) serveTask.join();
  srv.reset();  // waits for the connection threads, which use this App
  Lock lock(taskMu);
  tasksIdle.wait(lock, [this] { return tasks == 0; });
}

std::string App::randomHex(size_t n) { return lumaq::randomHex(n); }

std::string App::statePath() const { return (std::filesystem::path(dir) / kStateFile).string(); }

Result<std::unique_ptr<App>> App::New(std::string dir, std::shared_ptr<const Protector> prot, std::string deviceName) {
  std::unique_ptr<App> app(new App(std::move(dir), std::move(prot), std::move(deviceName), randomHex(kSecretBytes)));
  auto sealed = readFile(app->statePath());
  if (!sealed) {
    if (sealed.error().code() == std::errc::no_such_file_or_directory) return app;
    return fail(sealed.error());
  }
  auto opened = app->prot->Unprotect(bytesOf(*sealed));
  if (!opened) return fail(wrap("the saved set-up cannot be read by this user", opened.error()));
  auto st = decodeState(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  if (!st) return fail(wrap("the saved set-up is damaged", st.error()));
  app->st = std::move(*st);
  return app;
}

Status App::save(Lock&) {
  std::string text = encodeState(st);
  auto sealed = prot->Protect(bytesOf(text));
  if (!sealed) return fail(sealed.error());
  std::string path = statePath();
  std::string tmp = path + ".tmp";
  if (auto s = writeSynced(tmp, *sealed); !s) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(wrap("rename " + tmp + " " + path, sysError(errno)));
  // The new set-up is in place once renamed; a failed flush only leaves it
  // less certain to outlive a power cut, which the caller cannot mend.
  if (auto s = syncDir(dir); !s) {
    logf("saving: the set-up was written but not flushed to the disk: {}", s.error().text());
  }
  return {};
}

Status App::Start() {
  auto listener = http::Listener::listen("127.0.0.1", 0);
  if (!listener) return fail(listener.error());
  base = "http://" + listener->address();
  srv = std::make_unique<http::Server>(handler());
  spawn([this] { health(); });
  serveTask = std::thread([this, l = std::move(*listener)]() mutable {
    runTask("app server", [&] {
      auto s = srv->serve(std::move(l));
      if (!s && s.error().text() != http::kServerClosed) logf("app server: {}", s.error().text());
    });
  });
  Lock lock(mu);
  if (st.Pending) return enrolLocked(lock);
  if (!st.DeviceKey.empty()) {
    if (auto s = tunnelLocked(lock, st.DeviceKey, st.DeviceIP, st.Nodes); !s) return s;
    mode = customerapp::Mode::Ready;
  }
  return {};
}

void App::Close() {
  if (srv) srv->close();
  Lock lock(mu);
  closed = true;
  wake.notify_all();
  ++gen;
  if (tn) {
    tn->Close();
    tn.reset();
  }
}

customerapp::Mode App::Mode() {
  Lock lock(mu);
  return mode;
}

std::string App::LaunchURL() {
  Lock lock(mu);
  return base + std::string(kLaunchPath) + launchKey;
}

Status App::Forget() {
  tellForget();
  Lock lock(mu);
  ++gen;
  if (tn) {
    tn->Close();
    tn.reset();
  }
  st = state{};
  mode = customerapp::Mode::None;
  problem.clear();
  std::error_code ec;
  std::filesystem::remove(statePath(), ec);
  if (ec) return fail(wrap("remove " + statePath(), sysError(ec)));
  logLine("this computer's set-up was forgotten");
  return {};
}

void App::tellForget() {
  {
    Lock lock(mu);
    if (!tn || mode != customerapp::Mode::Ready) return;
  }
  auto tr = std::make_shared<http::Transport>(
      http::TransportOptions{.dialer = [this](const Context& ctx) { return dial(ctx); }, .keepAlive = false});
  http::Client client(http::ClientOptions{.transport = tr, .timeout = timing.tellForget});
  http::OutRequest req;
  req.method = "POST";
  req.url = "http://node/c/devices/forget";
  req.header.set(kMarkerHeader, kMarkerValue);
  auto r = client.send(std::move(req));
  if (!r) {
    logf("forget: could not tell the panel: {}", r.error().text());
    return;
  }
  unsigned code = r->status();
  r->close();
  logf("forget: the panel was asked to remove this device ({})", code);
}

bool App::pauseLocked(Lock& held, SteadyClock::duration d) {
  wake.wait_for(held, d, [this] { return closed; });
  return !closed;
}

void App::spawn(std::function<void()> task) {
  {
    Lock lock(taskMu);
    ++tasks;
  }
  auto done = [this] {
    Lock lock(taskMu);
    if (--tasks == 0) tasksIdle.notify_all();
  };
  try {
    std::thread([task = std::move(task), done] {
      runTask("app task", task);
      done();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread, so nobody else will count this task out, and Close would wait for it forever.
    logf("app task: cannot start: {}", e.what());
    done();
  }
}

}  // namespace lumaq::customerapp
