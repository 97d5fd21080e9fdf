/*
 * Checks the text that passes between page and host, from parsing a call to writing its answer and
 * the script that binds a name, and the path of the runtime's client library.
 */
#include "cmd/webview2/bridge.h"

#include <gtest/gtest.h>

#include "cmd/webview2/find_runtime.h"

namespace lumaq::cmd::webview2 {
namespace {

TEST(PageCall, ReadsACallAndRefusesWhatIsNone) {
  auto call = parseCall(R"({"id":7,"name":"openExternal","args":["https://example.org/"]})");
  ASSERT_TRUE(call) << call.error().text();
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->name, "openExternal");
  // The extra parentheses keep the macro from splitting its arguments at commas inside the braces.
  EXPECT_EQ(call->args, (boost::json::array{"https://example.org/"}));

  // All three members are required and typed: id must be a whole number, so neither "1" nor 1.5
  // will do, and args must be an array.
  for (const char* bad :
       {"", "[]", "\"x\"", R"({"id":1,"args":[]})", R"({"id":1,"name":"f"})", R"({"id":"1","name":"f","args":[]})",
        R"({"id":1,"name":"f","args":{}})", R"({"id":1.5,"name":"f","args":[]})"}) {
    EXPECT_FALSE(parseCall(bad)) << bad;
  }
}

TEST(PageCall, AnswersWithTheResultOrTheErrorText) {
  EXPECT_EQ(answer(3, boost::json::value(nullptr)), R"({"id":3,"result":null})");
  EXPECT_EQ(answer(4, boost::json::value{{"a", 1}}), R"({"id":4,"result":{"a":1}})");
  Result<boost::json::value> refused = fail("refusing to open \"file:///\"");
  EXPECT_EQ(answer(5, refused), R"({"id":5,"error":"refusing to open \"file:///\""})");
}

TEST(PageCall, BindingScriptQuotesTheName) {
  EXPECT_NE(bindingScript("a\"b").find(R"(window["a\"b"])"), std::string::npos);
}

TEST(RuntimeLibrary, IsInsideTheVersionFolderWithOrWithoutItsSeparator) {
  const std::wstring want = L"C:\\R\\120.0\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  // A backslash is added only when the folder does not already end in a separator. A forward slash
  // counts as one too, and the slashes given are left as they are.
  for (const wchar_t* folder : {L"C:\\R\\120.0", L"C:\\R\\120.0\\"}) EXPECT_EQ(clientLibraryPath(folder), want);
  EXPECT_EQ(clientLibraryPath(L"C:/R/120.0/"), L"C:/R/120.0/EBWebView\\x64\\EmbeddedBrowserWebView.dll");
}

}  // namespace
}  // namespace lumaq::cmd::webview2
