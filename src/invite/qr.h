#pragma once
// Any text as a QR image, for showing an invitation on another device.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumaq::invite {

// A PNG of the text as a QR code at error-correction level M, in the smallest
// version that holds it, one segment in the most compact mode; 6 pixels a
// module and a quiet zone of 4 modules. Fails with "text too long to encode
// as QR" past version 40.
Result<std::vector<uint8_t>> QRPNG(std::string_view text);

}  // namespace lumaq::invite
