// The saved set-up as it comes out of state.bin once opened: any text either
// decodes to a state or is refused with a reason, and a state that decodes
// writes back to the one canonical text that reads back to the same state.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "customerapp/state.h"

namespace {

using lumaq::customerapp::decodeState;
using lumaq::customerapp::encodeState;
using lumaq::customerapp::pending;
using lumaq::customerapp::state;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "saved_state: %s\n", what);
  std::abort();
}

bool samePending(const pending& a, const pending& b) {
  return a.Link == b.Link && a.DeviceKey.reveal() == b.DeviceKey.reveal() && a.DeviceIP == b.DeviceIP;
}

bool sameState(const state& a, const state& b) {
  if (a.DeviceKey.reveal() != b.DeviceKey.reveal() || a.DeviceIP != b.DeviceIP || a.Nodes != b.Nodes) return false;
  if (a.Pending.has_value() != b.Pending.has_value()) return false;
  return !a.Pending || samePending(*a.Pending, *b.Pending);
}

// The written form: one compact object, members in their fixed order, the
// optional ones only when they carry something.
void checkWritten(const state& st, std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  check(!ec && v.is_object(), "the written state is not one JSON object");
  check(boost::json::serialize(v) == text, "the written state is not compact");
  const boost::json::object& o = v.as_object();
  std::string order;
  for (const auto& m : o) order += std::string(m.key()) + ",";
  std::string want = std::string(st.DeviceKey.empty() ? "" : "device_key,") + "device_ip," +
                     (st.Nodes.empty() ? "" : "nodes,") + (st.Pending ? "pending," : "");
  check(order == want, "the written members are not the expected ones in their order");
  if (st.Pending) {
    std::string inner;
    for (const auto& m : o.at("pending").as_object()) inner += std::string(m.key()) + ",";
    check(inner == "link,device_key,device_ip,", "the written pending record has the wrong members");
  }
}

// The same record with every member name in capitals and the null members
// left out, which the reading rules make no different from the original.
boost::json::value shouted(const boost::json::value& v) {
  if (v.is_array()) {
    boost::json::array a;
    for (const auto& e : v.as_array()) a.push_back(shouted(e));
    return a;
  }
  if (!v.is_object()) return v;
  boost::json::object o;
  for (const auto& m : v.as_object()) {
    if (m.value().is_null()) continue;
    std::string key(m.key());
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    o[key] = shouted(m.value());
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto st = decodeState(text);
  if (!st) {
    // New wraps this reason into "the saved set-up is damaged: ..."; there is
    // no state beside it that could be taken instead.
    check(!st.error().text().empty(), "a refusal without a reason");
    return 0;
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  check(!ec && v.is_object(), "a text that is not one JSON object was taken");
  auto loud = decodeState(boost::json::serialize(shouted(v)));
  check(loud.has_value() && sameState(*st, *loud), "member names are not matched without regard to case");

  std::string written = encodeState(*st);
  checkWritten(*st, written);
  auto again = decodeState(written);
  check(again.has_value(), "the written state does not read back");
  check(sameState(*st, *again), "the written state reads back different");
  check(encodeState(*again) == written, "writing is not stable");
  return 0;
}
