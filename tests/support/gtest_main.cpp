// The main of every test program: GoogleTest's own, except that a run in which a test skipped itself and none
// failed ends with LUMAQ_SKIP_EXIT, the one status ctest reads as a skip. GoogleTest ends a skipped test with 0,
// which ctest would count as a pass.
#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (int failed = RUN_ALL_TESTS(); failed != 0) return failed;
  const auto& unit = *testing::UnitTest::GetInstance();
  if (unit.skipped_test_count() == 0) return 0;
  std::printf("%d of %d tests skipped: the run counts as skipped\n", unit.skipped_test_count(),
              unit.test_to_run_count());
  std::fflush(stdout);
  return LUMAQ_SKIP_EXIT;
}
