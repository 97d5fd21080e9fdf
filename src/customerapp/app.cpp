/*
 * Keeps this computer's set-up in memory and, sealed, on disk, and takes the app from loading
 * through running to closing or forgetting. New loads the state without starting anything; Start
 * then spawns the health loop and picks enrolment or the saved tunnel from that state. A failed
 * save leaves its error in a shared field that drives both the retry task and the problem shown.
 * Background tasks use the object itself, so destruction first closes it, which ends their pauses,
 * and then waits for them.
 */
#include "customerapp/app.h"

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/wipe.h"
#include "customerapp/enrol_steps.h"
#include "customerapp/marker.h"
#include "http/client.h"
#include "platform/files.h"
#include "platform/path.h"

namespace lumaq::customerapp {
namespace {

constexpr std::string_view kStateFile = "state.bin";
constexpr std::string_view kNotSaved = "the set-up could not be saved";
constexpr std::string_view kKeepsTrying = "the app keeps trying";

// A view, not a copy: the text must outlive the span.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A saved set-up that others may read (copied with its folder, or given wider access by hand) is made
// owner-only again: it holds private keys, sealed or not.
void keepOwnerOnly(const std::filesystem::path& file) {
  // When the access cannot be determined the file is left as it is; no outcome here keeps the
  // set-up from loading.
  auto own = platform::ownerOnly(file);
  if (!own || *own) return;
  if (auto ec = platform::restrictToOwner(file)) {
    logf("{}: others may open it, and it could not be made owner-only: {}", kStateFile, sysError(ec).text());
    return;
  }
  logf("{}: others could open it; it is owner-only again", kStateFile);
}

}  // namespace

App::App(std::string dir, std::shared_ptr<const Protector> prot, std::string deviceName, AppOptions opts)
    : dir(std::move(dir)), prot(std::move(prot)), deviceName(std::move(deviceName)), opts(std::move(opts)) {}

App::~App() {
  // Close comes first, as it wakes tasks that would otherwise sleep out their pause while wait
  // blocks. The members they use are still alive here.
  Close();
  tasks.wait();
}

std::string App::statePath() const { return platform::utf8Of(platform::pathFromUtf8(dir) / kStateFile); }

Result<std::unique_ptr<App>> App::New(std::string dir, std::shared_ptr<const Protector> prot, std::string deviceName,
                                      AppOptions opts) {
  std::unique_ptr<App> app(new App(std::move(dir), std::move(prot), std::move(deviceName), std::move(opts)));
  const auto path = platform::pathFromUtf8(app->statePath());
  auto sealed = readWholeFile(path);
  if (!sealed) {
    // Only a missing file means a fresh start. Any other read error is returned, so that an
    // existing set-up is not taken for none.
    if (sealed.error().code() == std::errc::no_such_file_or_directory) return app;
    return fail(sealed.error());
  }
  keepOwnerOnly(path);
  auto opened = app->prot->Unprotect(bytesOf(*sealed));
  if (!opened) return fail(wrap("the saved set-up cannot be read by this user", opened.error()));
  auto st = decodeState(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  // Wiped before the decoding result is looked at, so the plain bytes are cleared on failure too.
  wipe(std::span(*opened));
  if (!st) return fail(wrap("the saved set-up is damaged", st.error()));
  app->st = std::move(*st);
  return app;
}

// Encodes, seals and writes the whole state, with the caller holding mu. On failure unsaved is
// left untouched for the caller to set.
Status App::save(Lock&) {
  std::string text = encodeState(st);
  auto sealed = prot->Protect(bytesOf(text));
  wipe(text);
  if (!sealed) return fail(sealed.error());
  const std::string_view bytes(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  if (auto s = writeFile(platform::pathFromUtf8(statePath()), bytes, FileAccess::OwnerOnly); !s) return s;
  // Every save writes the whole of st, so nothing older is left to retry.
  unsaved.reset();
  return {};
}

void App::saveOrRetryLocked(Lock& held, std::string_view logPrefix) {
  auto s = save(held);
  if (s) return;
  logf("{}: {}", logPrefix, s.error().text());
  // An error already noted has a retry task behind it, so a further failure only replaces the
  // text.
  const bool retrying = unsaved.has_value();
  unsaved = s.error().text();
  if (!retrying) Spawn([this] { keepSaving(); });
}

void App::keepSaving() {
  Lock l(mu);
  // The pause releases mu, so another save or Forget may clear unsaved meanwhile. A successful
  // save here clears it as well, which ends the loop.
  while (unsaved && pauseLocked(l, timing.saveRetry)) {
    if (!unsaved) return;  // a save in between took it along
    if (auto s = save(l); !s) {
      unsaved = s.error().text();
      continue;
    }
    logLine("the set-up is saved");
  }
}

// With the problem "X" and the save error "disk full" this gives "X; the set-up could not be
// saved: disk full - the app keeps trying".
std::string App::problemLocked(Lock&) const {
  if (!unsaved) return problem;
  std::string notSaved = fmt::format("{}: {} - {}", kNotSaved, *unsaved, kKeepsTrying);
  return problem.empty() ? notSaved : problem + "; " + notSaved;
}

Status App::Start() {
  Spawn([this] { health(); });
  Lock lock(mu);
  const StartWith what = startWith(st);
  if (what == StartWith::Enrolment) return enrolLocked(lock);
  if (what == StartWith::SavedTunnel) {
    // Ready is set only once the tunnel stands; on an error the mode stays as it was and the
    // caller gets the error.
    if (auto g = tunnelLocked(lock, st.DeviceKey.reveal(), st.DeviceIP, st.Nodes); !g) return fail(g.error());
    mode = customerapp::Mode::Ready;
  }
  return {};
}

void App::Close() {
  Lock lock(mu);
  // The last chance for a set-up that the disk has not taken yet.
  if (unsaved && !closed) {
    if (auto s = save(lock); !s) logf("saving the set-up on the way out: {}", s.error().text());
  }
  // Set under mu, so a task about to pause either sees it or gets the wake-up.
  closed = true;
  wake.notify_all();
  dropTunnelLocked(lock);
}

customerapp::Mode App::Mode() {
  Lock lock(mu);
  return mode;
}

// All three values are read under one lock, so they belong to the same moment.
Standing App::Where() {
  Lock lock(mu);
  return Standing{.mode = mode, .enrolled = !st.DeviceKey.empty(), .problem = problemLocked(lock)};
}

std::vector<invite::Node> App::SavedNodes() {
  Lock lock(mu);
  return st.Nodes;
}

Status App::Forget() {
  // Before the tunnel is dropped, because the request travels through it. It takes mu itself, so
  // it must run before the lock below.
  tellForget();
  Lock lock(mu);
  dropTunnelLocked(lock);
  st = state{};
  // This also stops a pending retry from writing the file again.
  unsaved.reset();  // removing the file below is what is left to save
  mode = customerapp::Mode::None;
  problem.clear();
  std::error_code ec;
  // A file that is already gone is no error.
  std::filesystem::remove(statePath(), ec);
  if (ec) return fail(wrap("remove " + statePath(), sysError(ec)));
  logLine("this computer's set-up was forgotten");
  return {};
}

void App::tellForget() {
  {
    // Held for the check only; the request below runs without mu.
    Lock lock(mu);
    if (!tn || mode != customerapp::Mode::Ready) return;
  }
  // Connections come from dial, which is given no address, so the host "node" in the URL is never
  // looked up.
  auto tr = std::make_shared<http::Transport>(
      http::TransportOptions{.dialer = [this](const Context& ctx) { return dial(ctx); }, .keepAlive = false});
  http::Client client(http::ClientOptions{.transport = tr, .timeout = timing.tellForget});
  http::OutRequest req;
  req.method = "POST";
  req.url = "http://node/c/devices/forget";
  req.header.set(kMarkerHeader, kMarkerValue);
  auto r = client.send(std::move(req));
  // A failure is only logged, so the set-up here can be forgotten without the panel.
  if (!r) {
    logf("forget: could not tell the panel: {}", r.error().text());
    return;
  }
  unsigned code = r->status();
  r->close();
  logf("forget: the panel was asked to remove this device ({})", code);
}

bool App::pauseLocked(Lock& held, SteadyClock::duration d) {
  // Only closed ends the wait early; other wake-ups go back to sleep. If the App is already
  // closed, it returns false at once.
  wake.wait_for(held, d, [this] { return closed; });
  return !closed;
}

void App::Spawn(std::move_only_function<void()> task) { tasks.spawn(std::move(task)); }

}  // namespace lumaq::customerapp
