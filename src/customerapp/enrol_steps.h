#pragma once
// The enrolment's decisions, apart from the tunnel, the panel and the disk:
// what a start brings up, whether an invitation is the one under way, when
// the watcher stops polling, which address is learned, and the set-up that
// a finished enrolment leaves.
#include <optional>
#include <string_view>

#include "base/inner_addr.h"
#include "customerapp/invite_status.h"
#include "customerapp/state.h"
#include "invite/link.h"

namespace lumaq::customerapp {

// What a start makes of the saved set-up; a pending enrolment comes before
// a set-up saved beside it.
enum class StartWith { Nothing, SavedTunnel, Enrolment };
StartWith startWith(const state& st);

// The invitation is the one under way (the same key, byte for byte): it goes
// on with the device key it has and the address it learned.
bool resumes(const state& st, const invite::Link& link);

// The watcher's count of failed polls in a row.
class InvitePolls {
 public:
  enum class Next { Poll, Finish };
  // After one poll: nullopt when it failed (no answer, not 200, or not a
  // status answer). Finishes on "done", or on the third failure in a row.
  Next after(const std::optional<InviteStatus>& answer);

 private:
  int failedInARow_ = 0;
};

// The address that an answer's "device_ip" text teaches the enrolment under
// way: the first one that parses, never changed afterwards.
std::optional<InnerAddr> addressToLearn(const std::optional<pending>& enrolment, std::string_view text);

// The problem that ends the enrolment before it can switch to the device's
// key; nullopt when it can.
std::optional<std::string_view> cannotFinish(const pending& p);

// The device's key and address with the invitation's nodes; nothing pending.
state enrolledSetUp(const pending& p);

}  // namespace lumaq::customerapp
