#pragma once
// The system's cryptographic random source.
#include <cstdint>
#include <span>
#include <system_error>

namespace lumaq::platform {

// Fills the whole buffer, or returns why it could not.
std::error_code fillRandom(std::span<uint8_t> out);

}  // namespace lumaq::platform
