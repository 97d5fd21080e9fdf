#pragma once
// The address of the panel's enrolment page as the window opens it: the
// generation goes to the panel, the fragment stays in the window for the
// page's script (the device's public key and name).
#include <cstdint>
#include <string>
#include <string_view>

namespace lumaq::customerapp {

// "/?setup=<gen>#enrol?key=<publicKey>&name=<deviceName>", both query-escaped.
std::string enrolPathFor(int64_t gen, std::string_view publicKey, std::string_view deviceName);

}  // namespace lumaq::customerapp
