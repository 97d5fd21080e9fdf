#include "customerapp/enrol_path.h"

#include <fmt/format.h>

#include "http/query.h"

namespace lumaq::customerapp {

std::string enrolPathFor(int64_t gen, std::string_view publicKey, std::string_view deviceName) {
  return fmt::format("/?setup={}#enrol?key={}&name={}", gen, http::queryEscape(publicKey),
                     http::queryEscape(deviceName));
}

}  // namespace lumaq::customerapp
