// Enrolment: from an invitation to a saved set-up, with the watcher that
// polls the invitation's status and the finishing step that switches the
// tunnel to the device's own key.
#include "base/log.h"
#include "customerapp/app.h"
#include "customerapp/enrol_path.h"
#include "customerapp/enrol_steps.h"
#include "customerapp/invite_status.h"
#include "tunnel/keys.h"

namespace lumaq::customerapp {
namespace {

constexpr std::string_view kMePath = "/c/me";
constexpr std::string_view kShowHome = "/";
constexpr std::string_view kDidNotFinish =
    "set-up did not finish: the invitation may have expired or been replaced - ask for a new one";

}  // namespace

// An enrolment touches only st.Pending, so a set-up saved earlier stays in st and failLocked can
// go back to it.
Status App::AcceptInvite(std::string_view text) {
  auto link = invite::Parse(text);
  if (!link) return fail(link.error());
  Lock l(mu);
  // Resuming keeps the pending device key, so the key that goes into the enrolment path stays the
  // same across tries.
  if (resumes(st, *link)) {
    problem.clear();
    return enrolLocked(l);
  }
  auto pair = tunnel::KeyPair();
  if (!pair) return fail(pair.error());
  // Saved before any tunnel starts, so the private key is already on disk when its public half is
  // shown to the panel; if saving fails, no enrolment begins.
  st.Pending = pending{.Link = std::move(*link), .DeviceKey = SecretText(std::move(pair->privateKey))};
  if (auto s = save(l); !s) return s;
  problem.clear();
  return enrolLocked(l);
}

Status App::TakeLink(std::string_view link, std::string_view activation) {
  if (opts.OnForward) opts.OnForward(activation);
  if (link.empty()) return {};
  auto s = AcceptInvite(link);
  if (!s) {
    logf("invitation: {}", s.error().text());
    {
      Lock l(mu);
      problem = s.error().text();
    }
    Spawn([this] { show(std::string(kShowHome)); });
  }
  return s;
}

Status App::enrolLocked(Lock& held) {
  const invite::Link link = st.Pending->Link;
  auto g = tunnelLocked(held, link.Key, link.IP, link.Nodes);
  if (!g) return fail(g.error());
  mode = Mode::Enrolling;
  Spawn([this, g = *g] { watch(g); });
  Spawn([this, path = enrolPathLocked(held, *g)] { show(path); });
  return {};
}

std::string App::enrolPath() {
  Lock l(mu);
  return enrolPathLocked(l, gen);
}

std::string App::enrolPathLocked(Lock&, int64_t g) {
  if (!st.Pending) return std::string(kShowHome);
  // A key that has no public key leaves the parameter empty; the panel's page then refuses it.
  std::string pub = tunnel::PublicKey(st.Pending->DeviceKey.reveal()).value_or("");
  return enrolPathFor(g, pub, deviceName);
}

void App::show(std::string path) {
  if (opts.Navigate) opts.Navigate(path);
}

void App::watch(int64_t g) {
  InvitePolls polls;
  for (;;) {
    {
      Lock l(mu);
      // The pause releases the lock, so gen has to be compared after it, not before.
      if (!pauseLocked(l, timing.poll) || gen != g) return;
    }
    std::optional<InviteStatus> answer;
    // A failed request, another status or an unreadable body leaves the answer empty; polls.after
    // still gets it and decides.
    if (auto r = nodeGet(kInviteStatusPath); r && r->status == 200) {
      if (auto s = readInviteStatus(r->body)) answer = std::move(*s);
    }
    const InvitePolls::Next next = polls.after(answer);
    if (answer) {
      Lock l(mu);
      // The request ran without the lock. An answer from a replaced tunnel must not set the
      // address of a newer invitation.
      if (gen == g) learnDeviceIPLocked(l, answer->DeviceIP);
    }
    if (next == InvitePolls::Next::Finish) {
      finish(g);
      return;
    }
  }
}

void App::WatchedAnswer(std::string_view body) {
  auto ip = readWatchedDeviceIP(body);
  if (!ip) return;
  Lock l(mu);
  if (mode == Mode::Enrolling) learnDeviceIPLocked(l, *ip);
}

void App::learnDeviceIPLocked(Lock& held, std::string_view text) {
  auto ip = addressToLearn(st.Pending, text);
  if (!ip) return;
  st.Pending->DeviceIP = *ip;
  saveOrRetryLocked(held, "saving");
}

// Switches to the device's key, then asks the panel as that device until it
// answers or the deadline passes; the lock is let go only while asking and
// pausing.
void App::finish(int64_t g) {
  Lock l(mu);
  if (gen != g || !st.Pending) return;
  const pending p = *st.Pending;
  if (auto problemText = cannotFinish(p)) return failLocked(l, std::string(*problemText));
  auto mine = tunnelLocked(l, p.DeviceKey.reveal(), p.DeviceIP, p.Link.Nodes);
  if (!mine) return failLocked(l, mine.error().text());
  mode = Mode::Finishing;
  Spawn([this] { show(std::string(kShowHome)); });

  const auto deadline = now() + timing.finishDeadline;
  while (now() < deadline) {
    l.unlock();
    auto r = nodeGet(kMePath);
    l.lock();
    if (gen != *mine) return;
    if (r && r->status == 200) {
      st = enrolledSetUp(p);
      saveOrRetryLocked(l, "saving the set-up");
      mode = Mode::Ready;
      l.unlock();
      logf("enrolled: device {}", p.DeviceIP.str());
      Spawn([this] { show(std::string(kShowHome)); });
      return;
    }
    if (!pauseLocked(l, timing.poll)) return;
  }
  if (gen == *mine) failLocked(l, std::string(kDidNotFinish));
}

void App::failLocked(Lock& held, std::string text) {
  problem = std::move(text);
  st.Pending.reset();
  saveOrRetryLocked(held, "saving");
  mode = Mode::None;
  dropTunnelLocked(held);
  if (startWith(st) == StartWith::SavedTunnel) {
    const state saved = st;
    if (tunnelLocked(held, saved.DeviceKey.reveal(), saved.DeviceIP, saved.Nodes)) mode = Mode::Ready;
  }
  Spawn([this] { show(std::string(kShowHome)); });
}

}  // namespace lumaq::customerapp
