/*
 * Decides each enrolment step from the values passed in, with no I/O. A pending enrolment is
 * recognised by its link key, learns one inner address, and becomes the lasting state once that
 * address is set.
 */
#include "customerapp/enrol_steps.h"

namespace lumaq::customerapp {
namespace {

constexpr int kFailedPollsBeforeFinish = 3;
constexpr std::string_view kNoLongerValid = "this invitation is no longer valid - ask for a new one";

}  // namespace

StartWith startWith(const state& st) {
  if (st.Pending) return StartWith::Enrolment;
  if (!st.DeviceKey.empty()) return StartWith::SavedTunnel;
  return StartWith::Nothing;
}

bool resumes(const state& st, const invite::Link& link) { return st.Pending && st.Pending->Link.Key == link.Key; }

InvitePolls::Next InvitePolls::after(const std::optional<InviteStatus>& answer) {
  // The failure is counted before the comparison: the first and second give Poll, the third gives
  // Finish.
  if (!answer) return ++failedInARow_ < kFailedPollsBeforeFinish ? Next::Poll : Next::Finish;
  // An answer in whatever state ends the run of failures: fail, fail, answer, fail leaves the
  // count at 1.
  failedInARow_ = 0;
  return answer->State == kInviteDone ? Next::Finish : Next::Poll;
}

std::optional<InnerAddr> addressToLearn(const std::optional<pending>& enrolment, std::string_view text) {
  if (!enrolment || enrolment->DeviceIP.isSet()) return std::nullopt;
  return InnerAddr::parse(text);
}

std::optional<std::string_view> cannotFinish(const pending& p) {
  if (!p.DeviceIP.isSet()) return kNoLongerValid;
  return std::nullopt;
}

state enrolledSetUp(const pending& p) {
  // An unset DeviceIP would be copied as it is; cannotFinish is the check for that.
  return state{.DeviceKey = SecretText(p.DeviceKey), .DeviceIP = p.DeviceIP, .Nodes = p.Link.Nodes};
}

}  // namespace lumaq::customerapp
