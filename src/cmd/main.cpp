#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/memory.h"
#include "cmd/options.h"
#include "cmd/run.h"
#include "cmd/selftest.h"
#include "winshell/window.h"

using namespace lumaq;

int main(int argc, char** argv) {
  cmd::Options opts = cmd::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  switch (opts.outcome) {
    case cmd::Options::Outcome::Help:
      std::fputs(cmd::usageText().c_str(), stderr);
      return 0;
    case cmd::Options::Outcome::Bad:
      std::fprintf(stderr, "%s\n%s", opts.problem.c_str(), cmd::usageText().c_str());
      return 2;
    case cmd::Options::Outcome::Run:
      break;
  }
  cmd::setSoftMemoryLimit();
  if (opts.selftest) {
    if (auto s = cmd::runSelftest(); !s) {
      std::printf("selftest FAILED: %s\n", s.error().text().c_str());
      return 1;
    }
    std::printf("selftest OK\n");
    return 0;
  }
  if (auto s = cmd::run(cmd::commandLineLink(opts.rest), opts.debug); !s) {
    logLine(s.error().text());
    flushLog();
    winshell::MessageBox(cmd::kBoxTitle, s.error().text());
    return 1;
  }
  flushLog();  // the counts of the last minute's repeats
  return 0;
}
