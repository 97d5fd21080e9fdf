#pragma once
// The command line: two switches, then at most one argument that matters.
#include <string>
#include <string_view>
#include <vector>

namespace lumaq::cmd {

struct Options {
  enum class Outcome { Run, Help, Bad };
  Outcome outcome = Outcome::Run;
  bool selftest = false;
  bool debug = false;
  std::vector<std::string> rest;  // the arguments after the options
  std::string problem;            // for Bad: the error line
};

// Each option also as "--x", "-x=true" or "-x=false". Parsing stops at the
// first argument that is not an option, or after "--".
Options parseOptions(const std::vector<std::string>& args);

// How to call the program, every option with its help text, and where the
// data directory and the log are for this user.
std::string usageText();

// The invitation link among the remaining arguments: the first one, when it
// begins with "lumaq-control://invite/" byte for byte; otherwise empty.
std::string commandLineLink(const std::vector<std::string>& rest);

}  // namespace lumaq::cmd
