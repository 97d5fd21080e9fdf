#pragma once
// Seals the saved set-up for the current user and opens what it sealed.
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace lumaq::customerapp {

class Protector {
 public:
  virtual ~Protector() = default;
  virtual Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> data) const = 0;
  virtual Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t> data) const = 0;
};

}  // namespace lumaq::customerapp
