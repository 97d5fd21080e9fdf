#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace lumaq::invite {

// A PNG file of a black-and-white image, 1-bit greyscale. rows holds height
// rows of (width + 7) / 8 bytes each, the leftmost pixel in the highest bit,
// a set bit white.
Result<std::vector<uint8_t>> bilevelPNG(uint32_t width, uint32_t height, std::span<const uint8_t> rows);

}  // namespace lumaq::invite
