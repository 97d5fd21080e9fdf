/*
 * Pins down which texts parse as a runtime version and that parsed versions order by number, with
 * the minimum fixed at 86.0.616.0.
 */
#include "cmd/webview2/runtime_version.h"

#include <gtest/gtest.h>

namespace lumaq::cmd::webview2 {
namespace {

TEST(RuntimeVersion, FourNumbersOrNothing) {
  auto v = parseRuntimeVersion(L"120.0.2210.91");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->parts, (std::array<unsigned, 4>{120, 0, 2210, 91}));
  EXPECT_EQ(v->text(), L"120.0.2210.91");
  // Four well-formed numbers are not enough: all zeros is refused, and so is 1234567890, though it
  // fits a 32-bit unsigned.
  for (const wchar_t* bad : {L"", L"0.0.0.0", L"120", L"120.0.2210", L"120.0.2210.91.1", L"120.0..91", L"120.0.2210.",
                             L".0.2210.91", L"120.0.2210.9a", L"-1.0.0.0", L" 120.0.2210.91", L"1234567890.0.0.0"}) {
    EXPECT_FALSE(parseRuntimeVersion(bad)) << std::wstring(bad).size();
  }
}

TEST(RuntimeVersion, ComparedNumberByNumber) {
  // Dereferences unchecked, so pass only texts that parse.
  auto at = [](const wchar_t* t) { return *parseRuntimeVersion(t); };
  EXPECT_LT(at(L"86.0.616.0"), at(L"100.0.0.0"));  // not as text
  EXPECT_LT(at(L"120.0.999.0"), at(L"120.0.2210.91"));
  EXPECT_LT(at(L"85.0.564.40"), kMinimumRuntime);
  EXPECT_EQ(at(L"86.0.616.0"), kMinimumRuntime);
}

}  // namespace
}  // namespace lumaq::cmd::webview2
