#pragma once
// Where this computer stands: not set up, enrolling with an invitation's
// key, finishing with its own key, or set up. Never saved.
#include <string_view>

namespace lumaq::customerapp {

enum class Mode { None, Enrolling, Finishing, Ready };

constexpr std::string_view modeName(Mode m) {
  switch (m) {
    case Mode::Enrolling:
      return "enrolling";
    case Mode::Finishing:
      return "finishing";
    case Mode::Ready:
      return "ready";
    case Mode::None:
      break;
  }
  return "none";
}

}  // namespace lumaq::customerapp
