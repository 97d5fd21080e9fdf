#pragma once
// The two answer forms of the local server: the plain-text error and JSON.
#include <string_view>

#include <boost/json.hpp>

#include "http/message.h"

namespace lumaq::http {

// The status with Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", no earlier Content-Length, and the
// message followed by a line feed.
void writeError(ResponseWriter& w, unsigned status, std::string_view message);

// The status with Content-Type "application/json" and Cache-Control
// "no-store", and the value as compact JSON followed by a line feed.
void writeJSON(ResponseWriter& w, unsigned status, const boost::json::value& v);

}  // namespace lumaq::http
