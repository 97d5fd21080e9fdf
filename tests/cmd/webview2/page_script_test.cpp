// The page side of the page-function bridge, run in a real JavaScript engine (JavaScriptCore, the one WebKitGTK
// brings) against a stand-in for the browser's message channel: what the page posts goes through the host's own
// reading of a call, and the host's own answers come back as the channel hands them over (parsed JSON).
#include <jsc/jsc.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/webview2/bridge.h"

namespace lumaq::cmd::webview2 {
namespace {

// The channel as the page sees it: postMessage keeps what was posted, "message" listeners get what the host sends.
constexpr const char* kChannel = R"js(
  var window = globalThis;
  var posted = [], listeners = [], settled = [];
  window.chrome = { webview: {
    postMessage: (m) => { posted.push(JSON.stringify(m)); },
    addEventListener: (type, f) => { if (type === 'message') listeners.push(f); },
  } };
  function deliver(text) { const data = JSON.parse(text); for (const f of listeners) f({ data }); }
  function track(label, promise) {
    promise.then((v) => settled.push(label + ' resolved ' + JSON.stringify(v)),
                 (e) => settled.push(label + ' rejected ' + JSON.stringify(e)));
  }
)js";

struct Unref {
  void operator()(void* p) const { g_object_unref(p); }
};

// One engine for the process, never torn down: JavaScriptCore is built without type information, and the
// sanitizer build's checked std::shared_ptr, which the engine's teardown would call, takes that for a fault.
JSCVirtualMachine* engine() {
  static JSCVirtualMachine* vm = jsc_virtual_machine_new();
  return vm;
}

class PageScript : public testing::Test {
 protected:
  void SetUp() override {
    run(kChannel);
    run(std::string(kBridgeScript));
    run(bindingScript("echo"));
  }

  // Runs `code` and gives its value as text; a thrown exception fails the test.
  std::string run(const std::string& code) {
    std::unique_ptr<JSCValue, Unref> value(jsc_context_evaluate(context_.get(), code.c_str(), code.size()));
    if (JSCException* e = jsc_context_get_exception(context_.get())) {
      ADD_FAILURE() << code << "\nthrew: " << jsc_exception_get_message(e);
      jsc_context_clear_exception(context_.get());
      return {};
    }
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value.get()), &g_free);
    return text ? text.get() : "";
  }

  // The next call the page posted, as the host reads it.
  PageCall takeCall() {
    std::string text = run("posted.length ? posted.shift() : ''");
    auto call = parseCall(text);
    EXPECT_TRUE(call) << "posted: " << text;
    return call ? *call : PageCall{};
  }

  void send(const std::string& json) { run("deliver(" + std::string(jsString(json)) + ")"); }

  // What the page's promises came to so far, in the order they settled.
  std::string settled() { return run("JSON.stringify(settled)"); }

 private:
  static std::string jsString(const std::string& json) {
    std::string quoted = "'";
    for (char c : json) {
      if (c == '\'' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted + "'";
  }

  std::unique_ptr<JSCContext, Unref> context_{jsc_context_new_with_virtual_machine(engine())};
};

TEST_F(PageScript, ACallGoesToTheHostAndItsAnswerSettlesThePromise) {
  run("track('a', echo(1, 'x'))");
  PageCall call = takeCall();
  EXPECT_EQ(call.name, "echo");
  EXPECT_EQ(call.args, (boost::json::array{1, "x"}));
  EXPECT_EQ(settled(), "[]");
  send(answer(call.id, boost::json::value{{"ok", true}}));
  EXPECT_EQ(settled(), R"(["a resolved {\"ok\":true}"])");

  // The host's refusal rejects the promise with its text itself.
  run("track('b', echo())");
  Result<boost::json::value> refused = fail("refusing to open \"file:///\"");
  send(answer(takeCall().id, refused));
  EXPECT_EQ(settled(), R"(["a resolved {\"ok\":true}","b rejected \"refusing to open \\\"file:///\\\"\""])");
}

TEST_F(PageScript, AnswersFindTheirCallsInWhateverOrderTheyCome) {
  run("track('first', echo(1)); track('second', echo(2))");
  PageCall first = takeCall(), second = takeCall();
  EXPECT_NE(first.id, second.id);
  send(answer(second.id, boost::json::value(20)));
  send(answer(first.id, boost::json::value(10)));
  EXPECT_EQ(settled(), R"(["second resolved 20","first resolved 10"])");
}

TEST_F(PageScript, AnAnswerForNoWaitingCallOrOfNoShapeChangesNothing) {
  run("track('a', echo())");
  PageCall call = takeCall();
  const std::string id = std::to_string(call.id), other = std::to_string(call.id + 1000);
  for (const std::string& bad :
       std::vector<std::string>{R"({"id":)" + other + R"(,"result":1})", "null", "\"text\"", "[]", R"({"result":1})",
                                R"({"id":")" + id + R"(","result":1})"}) {
    send(bad);
    EXPECT_EQ(settled(), "[]") << bad;
  }
  send(answer(call.id, boost::json::value("late")));
  EXPECT_EQ(settled(), R"(["a resolved \"late\""])");
}

}  // namespace
}  // namespace lumaq::cmd::webview2
