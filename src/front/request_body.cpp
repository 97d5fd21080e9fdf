#include "front/request_body.h"

#include "base/json.h"

namespace lumaq::front {

Result<std::string> readMember(std::string_view body, std::string_view name) {
  auto v = json::parseFirst(body);
  if (!v) return fail(v.error());
  std::string out;
  if (auto s = json::readObject(*v, {json::field(name, out)}); !s) return fail(s.error());
  return out;
}

}  // namespace lumaq::front
