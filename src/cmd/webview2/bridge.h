#pragma once
// How page functions reach the host: the page's message channel carries a
// call {"id","name","args"} to the host, and the host's answer
// {"id","result"} or {"id","error"} back to the promise that waits for it.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/error.h"

namespace lumaq::cmd::webview2 {

// Added before any other start script: the channel's page side.
extern const std::string_view kBridgeScript;

// The start script that makes `name` a global function of every document.
std::string bindingScript(std::string_view name);

struct PageCall {
  std::int64_t id = 0;
  std::string name;
  boost::json::array args;
};

// A message from the page, as the channel hands it over (JSON text).
Result<PageCall> parseCall(std::string_view json);

// The answer to call `id`: its result, or the text that rejects its promise.
std::string answer(std::int64_t id, const Result<boost::json::value>& result);

// What the host tells the page unasked, {"push":{"name","value"}}: the
// page's side fires the window event "lumaq-host" with {name, value}.
std::string pushMessage(std::string_view name, const boost::json::value& value);

}  // namespace lumaq::cmd::webview2
