/*
 * Checks the two steps in which a command line is read: parseOptions takes the leading options and
 * leaves the other arguments in rest, and commandLineLink picks an invitation link from such a
 * list. Both are driven by tables with one command line to a row; the test between them fixes the
 * wording of error and usage texts.
 */
#include "cmd/options.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/platform_usage.h"

namespace lumaq::cmd {

using Outcome = Options::Outcome;
using Args = std::vector<std::string>;

TEST(ParseOptions, Table) {
  struct Case {
    Args args;
    Outcome outcome;
    // Compared only when the outcome is Run: the row with -debug and -help says false for debug,
    // but the loop moves on before looking at it.
    bool selftest, debug;
    // The first argument that is not an option ends the options, so a -debug after a link stays
    // here unread. A "--" ends them too but is dropped itself, while a lone "-" is kept.
    Args rest;
  } cases[] = {
      {{}, Outcome::Run, false, false, {}},
      {{"-selftest"}, Outcome::Run, true, false, {}},
      {{"--debug"}, Outcome::Run, false, true, {}},
      {{"-debug=true", "-selftest=false"}, Outcome::Run, false, true, {}},
      {{"--selftest=true", "--debug=false"}, Outcome::Run, true, false, {}},
      {{"-debug", "-debug=false"}, Outcome::Run, false, false, {}},
      {{"lumaq-control://invite/x", "-debug"}, Outcome::Run, false, false, {"lumaq-control://invite/x", "-debug"}},
      {{"-debug", "--", "-selftest"}, Outcome::Run, false, true, {"-selftest"}},
      {{"-", "-debug"}, Outcome::Run, false, false, {"-", "-debug"}},
      {{"-h"}, Outcome::Help, false, false, {}},
      {{"--help"}, Outcome::Help, false, false, {}},
      {{"-debug", "-help"}, Outcome::Help, false, false, {}},
      {{"-verbose"}, Outcome::Bad, false, false, {}},
      {{"-debug=yes"}, Outcome::Bad, false, false, {}},
      {{"-debug="}, Outcome::Bad, false, false, {}},
      {{"---debug"}, Outcome::Bad, false, false, {}},
      {{"-=true"}, Outcome::Bad, false, false, {}},
      {{"-selftest", "-x", "link"}, Outcome::Bad, false, false, {}},
  };
  for (const Case& c : cases) {
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    Options o = parseOptions(c.args);
    EXPECT_EQ(o.outcome, c.outcome) << name;
    // A refusal needs only some text here; the exact wording is left to the next test.
    if (c.outcome == Outcome::Bad) {
      EXPECT_FALSE(o.problem.empty()) << name;
      continue;
    }
    if (c.outcome != Outcome::Run) continue;
    EXPECT_EQ(o.selftest, c.selftest) << name;
    EXPECT_EQ(o.debug, c.debug) << name;
    EXPECT_EQ(o.rest, c.rest) << name;
  }
}

TEST(ParseOptions, ErrorLineNamesTheOptionAndUsageListsBoth) {
  EXPECT_EQ(parseOptions({"-verbose"}).problem, "flag provided but not defined: -verbose");
  EXPECT_EQ(parseOptions({"-debug=yes"}).problem, "invalid boolean value \"yes\" for -debug");
  std::string usage = usageText();
  EXPECT_NE(usage.find("-selftest\n    \tcheck the app without a window, print the result and exit\n"),
            std::string::npos);
  EXPECT_NE(usage.find(fmt::format("-debug\n    \t{}\n", debugHelp())), std::string::npos);
}

// Letter case and the final slash both matter. With another address first, a good link behind it
// still gives an empty result, because later arguments do not count.
TEST(CommandLineLink, OnlyTheFirstArgumentWithTheExactPrefix) {
  struct Case {
    Args rest;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"lumaq-control://invite/abc"}, "lumaq-control://invite/abc"},
      {{"lumaq-control://invite/"}, "lumaq-control://invite/"},  // the prefix alone counts
      {{"LUMAQ-CONTROL://invite/abc"}, ""},
      {{"lumaq-control://Invite/abc"}, ""},
      {{"lumaq-control://invite"}, ""},
      {{"https://example.com", "lumaq-control://invite/abc"}, ""},
      {{"lumaq-control://invite/abc", "lumaq-control://invite/def"}, "lumaq-control://invite/abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(commandLineLink(c.rest), c.want) << (c.rest.empty() ? "" : c.rest[0]);
}

}  // namespace lumaq::cmd
