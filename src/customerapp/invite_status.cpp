#include "customerapp/invite_status.h"

#include "base/json.h"

namespace lumaq::customerapp {

Result<InviteStatus> readInviteStatus(std::string_view body) {
  auto v = json::parseWhole(body);
  if (!v) return fail(v.error());
  InviteStatus st;
  if (auto s = json::readObject(*v, {json::field("state", st.State), json::field("device_ip", st.DeviceIP)}); !s) {
    return fail(s.error());
  }
  return st;
}

Result<std::string> readWatchedDeviceIP(std::string_view body) {
  auto v = json::parseWhole(body);
  if (!v) return fail(v.error());
  std::string ip;
  if (auto s = json::readObject(*v, {json::field("device_ip", ip)}); !s) return fail(s.error());
  return ip;
}

bool watchedPoll(Mode m, std::string_view method, std::string_view path, unsigned status) {
  return m == Mode::Enrolling && method == "GET" && path == kInviteStatusPath && status == 200;
}

}  // namespace lumaq::customerapp
