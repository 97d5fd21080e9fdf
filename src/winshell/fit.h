#pragma once
// Where the main window goes: centred in the monitor's work area; when the
// asked size does not fit, both sides are capped at nine tenths of the work
// area and the window comes up maximised, the capped rectangle being where
// it returns when restored.
#include <cstdint>

namespace lumaq::winshell {

struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Placement {
  Rect rect;
  bool maximize = false;
  bool operator==(const Placement&) const = default;
};

Placement fitRect(const Rect& workArea, int32_t width, int32_t height);

}  // namespace lumaq::winshell
