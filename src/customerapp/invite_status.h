#pragma once
// The panel's answer to "/e/invite": how far the invitation has got, and the
// device's inner address once the panel assigned one.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "customerapp/mode.h"

namespace lumaq::customerapp {

inline constexpr std::string_view kInviteStatusPath = "/e/invite";
inline constexpr std::string_view kInviteDone = "done";

struct InviteStatus {
  std::string State;     // only "done" means anything: the panel finished its part
  std::string DeviceIP;  // address text; empty while none is assigned
};

// One JSON value that is an object (or null); other members are ignored.
Result<InviteStatus> readInviteStatus(std::string_view body);

// Only the "device_ip" text of such an answer, as the proxy reads the
// window's own polls: the other members are not looked at at all.
Result<std::string> readWatchedDeviceIP(std::string_view body);

// The window polls the same status through the proxy; while enrolling, the
// proxy reads such an answer whole, up to this many bytes, and hands it to
// the App (App::WatchedAnswer).
inline constexpr size_t kWatchedAnswerLimit = 1 << 20;
// Whether a proxied answer is that poll: a GET of kInviteStatusPath answered 200 while enrolling.
bool watchedPoll(Mode m, std::string_view method, std::string_view path, unsigned status);

}  // namespace lumaq::customerapp
