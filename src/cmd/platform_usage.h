#pragma once
// The parts of the usage text that differ by platform; each platform has a
// file that defines them.
#include <string_view>

namespace lumaq::cmd {

// The help text of -debug: the embedded browser's developer tools by name.
std::string_view debugHelp();

// Where the data directory is looked for, as a rule for the user to read.
std::string_view dataDirRule();

}  // namespace lumaq::cmd
