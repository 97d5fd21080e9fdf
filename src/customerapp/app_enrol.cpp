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
constexpr std::string_view kDidNotFinish =
    "set-up did not finish: the invitation may have expired or been replaced - ask for a new one";

}  // namespace

Status App::AcceptInvite(std::string_view text) {
  auto link = invite::Parse(text);
  if (!link) return fail(link.error());
  Lock l(mu);
  if (resumes(st, *link)) {
    problem.clear();
    return enrolLocked(l);
  }
  auto pair = tunnel::KeyPair();
  if (!pair) return fail(pair.error());
  st.Pending = pending{.Link = std::move(*link), .DeviceKey = SecretText(std::move(pair->privateKey))};
  if (auto s = save(l); !s) return s;
  problem.clear();
  return enrolLocked(l);
}

Status App::TakeLink(std::string_view link, std::string_view activation) {
  if (OnForward) OnForward(activation);
  if (link.empty()) return {};
  auto s = AcceptInvite(link);
  if (!s) {
    logf("invitation: {}", s.error().text());
    {
      Lock l(mu);
      problem = s.error().text();
    }
    spawn([this] { show("/"); });
  }
  return s;
}

Status App::enrolLocked(Lock& held) {
  const invite::Link link = st.Pending->Link;
  if (auto s = tunnelLocked(held, link.Key, link.IP, link.Nodes); !s) return s;
  mode = Mode::Enrolling;
  spawn([this, g = gen] { watch(g); });
  spawn([this, path = enrolPathLocked(held)] { show(path); });
  return {};
}

std::string App::enrolPath() {
  Lock l(mu);
  return enrolPathLocked(l);
}

std::string App::enrolPathLocked(Lock&) {
  if (!st.Pending) return "/";
  // A key that has no public key leaves the parameter empty; the panel's page then refuses it.
  std::string pub = tunnel::PublicKey(st.Pending->DeviceKey.reveal()).value_or("");
  return enrolPathFor(gen, pub, deviceName);
}

void App::show(std::string path) {
  bool launched = false;
  {
    Lock l(mu);
    launched = !cookie.empty();
  }
  if (launched && Navigate) Navigate(path);
}

void App::watch(int64_t g) {
  InvitePolls polls;
  for (;;) {
    {
      Lock l(mu);
      if (!pauseLocked(l, timing.poll) || gen != g) return;
    }
    std::optional<InviteStatus> answer;
    if (auto r = nodeGet(kInviteStatusPath); r && r->status == 200) {
      if (auto s = readInviteStatus(r->body)) answer = std::move(*s);
    }
    const InvitePolls::Next next = polls.after(answer);
    if (answer) {
      Lock l(mu);
      if (gen == g) learnDeviceIPLocked(l, answer->DeviceIP);
    }
    if (next == InvitePolls::Next::Finish) {
      finish(g);
      return;
    }
  }
}

void App::learnDeviceIPLocked(Lock& held, std::string_view text) {
  auto ip = addressToLearn(st.Pending, text);
  if (!ip) return;
  st.Pending->DeviceIP = *ip;
  saveOrRetryLocked(held, "saving");
}

void App::finish(int64_t g) {
  Lock l(mu);
  if (gen != g || !st.Pending) return;
  const pending p = *st.Pending;
  if (auto problemText = cannotFinish(p)) {
    failLocked(l, std::string(*problemText));
    return;
  }
  if (auto s = tunnelLocked(l, p.DeviceKey.reveal(), p.DeviceIP, p.Link.Nodes); !s) {
    failLocked(l, s.error().text());
    return;
  }
  mode = Mode::Finishing;
  const int64_t mine = gen;
  l.unlock();
  spawn([this] { show("/"); });

  const auto deadline = SteadyClock::now() + timing.finishDeadline;
  while (SteadyClock::now() < deadline) {
    auto r = nodeGet(kMePath);
    l.lock();
    if (gen != mine) return;
    if (r && r->status == 200) {
      st = enrolledSetUp(p);
      saveOrRetryLocked(l, "saving the set-up");
      mode = Mode::Ready;
      l.unlock();
      logf("enrolled: device {}", p.DeviceIP.str());
      spawn([this] { show("/"); });
      return;
    }
    if (!pauseLocked(l, timing.poll)) return;
    l.unlock();
  }
  l.lock();
  if (gen == mine) failLocked(l, std::string(kDidNotFinish));
}

void App::failLocked(Lock& held, std::string text) {
  problem = std::move(text);
  st.Pending.reset();
  saveOrRetryLocked(held, "saving");
  mode = Mode::None;
  ++gen;
  if (tn) {
    tn->Close();
    tn.reset();
  }
  if (startWith(st) == StartWith::SavedTunnel) {
    const state saved = st;
    if (tunnelLocked(held, saved.DeviceKey.reveal(), saved.DeviceIP, saved.Nodes)) mode = Mode::Ready;
  }
  spawn([this] { show("/"); });
}

}  // namespace lumaq::customerapp
