/*
 * Converts the saved set-up to JSON text and back. encodeState leaves out members that are unset,
 * and decodeState fills a fresh state, so an absent member keeps its default. An enrolment under
 * way is a nested object with its own writer and reader, whose member names must stay in step.
 */
#include "customerapp/state.h"

#include "base/json.h"

namespace lumaq::customerapp {
namespace {

// Writes all three members even when the address is still unset, unlike the outer object, which
// omits an empty key.
boost::json::object pendingJson(const pending& p) {
  boost::json::object o;
  o["link"] = invite::toJson(p.Link);
  o["device_key"] = p.DeviceKey.reveal();
  o["device_ip"] = p.DeviceIP.jsonText();
  return o;
}

Status readPending(const json::Value& v, pending& p) {
  return json::readObject(v,
                          {
                              json::Field{"link", [&p](const json::Value& l) { return invite::readLink(l, p.Link); }},
                              json::field("device_key", p.DeviceKey),
                              json::field("device_ip", p.DeviceIP),
                          });
}

}  // namespace

// The keys are written as reveal() returns them, so the text is as secret as they are.
std::string encodeState(const state& st) {
  boost::json::object o;
  if (!st.DeviceKey.empty()) o["device_key"] = st.DeviceKey.reveal();
  o["device_ip"] = st.DeviceIP.jsonText();
  if (!st.Nodes.empty()) {
    boost::json::array nodes;
    for (const invite::Node& n : st.Nodes) nodes.push_back(invite::toJson(n));
    o["nodes"] = std::move(nodes);
  }
  if (st.Pending) o["pending"] = pendingJson(*st.Pending);
  return json::write(o);
}

Result<state> decodeState(std::string_view text) {
  auto v = json::parseWhole(text);
  if (!v) return fail(v.error());
  // Refuses null, arrays and plain values before any member is read.
  if (!v->is_object()) return fail("json: not an object");
  state st;
  auto s = json::readObject(*v, {
                                    json::field("device_key", st.DeviceKey),
                                    json::field("device_ip", st.DeviceIP),
                                    json::field("nodes", st.Nodes, &invite::readNode),
                                    json::field("pending", st.Pending, &readPending),
                                });
  if (!s) return fail(s.error());
  return st;
}

}  // namespace lumaq::customerapp
