#pragma once
// Seals data for the current user and opens what it sealed: the App keeps its
// saved set-up sealed, and the desktop layer supplies the system's own way.
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace lumaq {

class Protector {
 public:
  virtual ~Protector() = default;
  virtual Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> data) const = 0;
  virtual Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t> data) const = 0;
};

}  // namespace lumaq
