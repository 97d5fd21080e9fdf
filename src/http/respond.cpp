/*
 * Both answers set their fields before the write, since fields changed after the header has gone
 * out are lost; a short body stays buffered and leaves with its length.
 */
#include "http/respond.h"

#include "base/json.h"

namespace lumaq::http {

void writeError(ResponseWriter& w, unsigned status, std::string_view message) {
  // A length set for the intended answer would not fit this message.
  w.header().erase(bhttp::field::content_length);
  w.header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(message) + "\n");
}

void writeJSON(ResponseWriter& w, unsigned status, const boost::json::value& v) {
  w.header().set(bhttp::field::content_type, "application/json");
  w.header().set(bhttp::field::cache_control, "no-store");
  w.writeHeader(status);
  (void)w.write(json::write(v) + "\n");
}

}  // namespace lumaq::http
