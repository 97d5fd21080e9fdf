/*
 * Centres a window in a work area with integer arithmetic.
 */
#include "winshell/fit.h"

#include <algorithm>

namespace lumaq::winshell {

Placement fitRect(const Rect& work, int32_t width, int32_t height) {
  const int32_t W = work.width, H = work.height;
  Placement p;
  p.maximize = !(width <= W && height <= H);
  if (p.maximize) {
    // On a 1000 by 800 area, 1200 by 600 becomes 900 by 600 at offset 50, 100.
    width = std::min(width, 9 * W / 10);
    height = std::min(height, 9 * H / 10);
  }
  p.rect = Rect{work.x + (W - width) / 2, work.y + (H - height) / 2, width, height};
  return p;
}

}  // namespace lumaq::winshell
