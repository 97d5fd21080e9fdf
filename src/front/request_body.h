#pragma once
// Request bodies of the app's endpoints: one JSON value with one text member.
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumaq::front {

// The text member `name` of the first JSON value of the body ("" when the
// member is absent or null). Whatever follows that value is not read; a
// body that does not begin with a whole value, a value that is not an
// object, or a member that is not a text fails.
Result<std::string> readMember(std::string_view body, std::string_view name);

}  // namespace lumaq::front
