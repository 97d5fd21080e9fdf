#pragma once
#include <string>
#include <string_view>

namespace lumaq::winshell {

// The text in double quotes with backslash escapes, as error messages quote it: `"` and
// `\` escaped, control and format characters as \n \t ... \xHH \uHHHH, bytes
// that are not UTF-8 as \xHH; other characters as they are.
std::string quotedText(std::string_view text);

}  // namespace lumaq::winshell
