// Arbitrary configuration text: every line is taken or refused with a
// reason, and whatever was taken can be described.
#include <string_view>

#include "wireguard/uapi.h"

using namespace lumaq::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Core core;
  DeviceSettings settings;
  auto r = applyConfig(core, settings, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r && r.error().text().empty()) __builtin_trap();
  (void)describeConfig(core, settings);
  return 0;
}
