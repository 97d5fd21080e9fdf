#include "cmd/webview2/bridge.h"

#include "base/json.h"

namespace lumaq::cmd::webview2 {

// Rejections carry the host's text itself, as the page functions promise.
const std::string_view kBridgeScript = R"js((() => {
  const channel = window.chrome && window.chrome.webview;
  if (!channel || window.__lumaqCall) return;
  const waiting = new Map();
  let last = 0;
  channel.addEventListener('message', (event) => {
    const m = event.data;
    if (m && typeof m === 'object' && m.push && typeof m.push === 'object') {
      window.dispatchEvent(new CustomEvent('lumaq-host', { detail: m.push }));
      return;
    }
    if (!m || typeof m !== 'object' || !waiting.has(m.id)) return;
    const { resolve, reject } = waiting.get(m.id);
    waiting.delete(m.id);
    if (typeof m.error === 'string') reject(m.error); else resolve(m.result === undefined ? null : m.result);
  });
  Object.defineProperty(window, '__lumaqCall', { value: (name, args) => new Promise((resolve, reject) => {
    const id = ++last;
    waiting.set(id, { resolve, reject });
    channel.postMessage({ id, name, args });
  }) });
})();)js";

std::string bindingScript(std::string_view name) {
  // JSON quoting makes the name a script string literal: openExternal gives
  // window["openExternal"], and quotes inside a name are escaped.
  std::string n = json::write(boost::json::string(name));
  return "(() => { const call = window.__lumaqCall; if (!call) return;"
         " window[" +
         n + "] = function (...args) { return call(" + n + ", args); }; })();";
}

Result<PageCall> parseCall(std::string_view text) {
  auto parsed = json::parseWhole(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("a page message is not a page function call");
  PageCall call;
  bool hasArgs = false;
  // hasArgs tells an empty array, a valid call without arguments, from no array at all.
  json::Field args{"args", [&](const json::Value& v) -> Status {
                     if (!v.is_array()) return fail("json: member \"args\" is not an array");
                     call.args = v.as_array();
                     hasArgs = true;
                     return {};
                   }};
  if (auto s = json::readObject(*parsed, {json::field("id", call.id), json::field("name", call.name), args}); !s) {
    return fail(s.error());
  }
  if (call.name.empty() || !hasArgs) return fail("a page message is not a page function call");
  return call;
}

std::string answer(std::int64_t id, const Result<boost::json::value>& result) {
  boost::json::object o;
  o["id"] = id;
  // A null result is still written as "result":null and resolves the promise; the page rejects
  // only when "error" is a string.
  if (result) {
    o["result"] = *result;
  } else {
    o["error"] = result.error().text();
  }
  return json::write(o);
}

std::string pushMessage(std::string_view name, const boost::json::value& value) {
  boost::json::object push{{"name", name}, {"value", value}};
  return json::write(boost::json::object{{"push", std::move(push)}});
}

}  // namespace lumaq::cmd::webview2
