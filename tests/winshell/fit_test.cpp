#include "winshell/fit.h"

#include <gtest/gtest.h>

namespace lumaq::winshell {

TEST(FitRect, PlacesTheWindowInTheWorkArea) {
  struct Case {
    Rect work;
    Placement want;
  } cases[] = {
      {{0, 0, 1920, 1040}, {{320, 90, 1280, 860}, false}},
      {{0, 0, 1366, 728}, {{68, 36, 1229, 655}, true}},
      // The width fits but is capped all the same once the height does not.
      {{0, 0, 1280, 760}, {{64, 38, 1152, 684}, true}},
      {{0, 0, 1280, 860}, {{0, 0, 1280, 860}, false}},
      // A work area that does not start at the origin (a panel on top, a second monitor).
      {{1920, 32, 1920, 1048}, {{2240, 126, 1280, 860}, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitRect(c.work, 1280, 860), c.want) << c.work.width << "x" << c.work.height;
  }
}

}  // namespace lumaq::winshell
