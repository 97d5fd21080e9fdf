// The real program, without a display: the ways it ends early.
#include <sys/file.h>

#include <gtest/gtest.h>

#include "binary.h"

namespace lumaq::cmd {
namespace {

// Holds the single-instance lock as a running instance would.
struct HeldLock {
  explicit HeldLock(const Home& home)
      : fd(::open((home.root / "run" / "lumaq-customer.lock").c_str(), O_RDWR | O_CREAT, 0600)) {
    // LOCK_NB makes a lock already taken fail the test instead of hanging it. The lock belongs to
    // this open of the file, so another open conflicts with it, even in a child process.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { ::close(fd); }
  int fd;
};

}  // namespace

TEST(Program, BadOptionAndHelp) {
  Home home;
  Ended bad = runProgram(home, {"-verbose"}, home.env(std::nullopt));
  // A start that ran into the time limit has an empty status, which fails this comparison too.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -verbose\n"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("-selftest"), std::string::npos);
  Ended help = runProgram(home, {"-help"}, home.env(std::nullopt));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("enable the WebKit web inspector"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find((home.dataDir() / "lumaq-customer.log").string() + "\n    \tthe log\n"), std::string::npos)
      << help.err;
  // Home creates only its run folder, so data would exist only if one of the two starts had made
  // it.
  EXPECT_FALSE(std::filesystem::exists(home.root / "data"));
}

TEST(Program, WithoutAHomeItSaysSoAndMakesNothing) {
  Home home;
  // The false leaves out HOME and XDG_DATA_HOME.
  Ended e = runProgram(home, {}, home.env(std::nullopt, false));
  EXPECT_EQ(e.status, 1);
  EXPECT_NE(e.err.find("XDG_DATA_HOME and HOME are not set\n"), std::string::npos) << e.err;
  EXPECT_FALSE(std::filesystem::exists(home.root / "data"));
}

TEST(Program, WithoutADisplayItSaysSo) {
  Home home;
  Ended e = runProgram(home, {}, home.env(std::nullopt));
  EXPECT_EQ(e.status, 1);
  EXPECT_NE(e.err.find("lumaq control needs a graphical desktop session (no display was found)\n"), std::string::npos)
      << e.err;
  // The data directory exists by now, for the log, but no record of a running instance may be in
  // it.
  EXPECT_FALSE(std::filesystem::exists(home.dataDir() / "running.json"));
  // Its log holds the same line.
  EXPECT_NE(test::readText(home.dataDir() / "lumaq-customer.log").find("no display was found"), std::string::npos);
}

TEST(Program, LaterStartWhileTheLockIsHeld) {
  Home home;
  // Taken before either start and released only when the test ends, so both find it held.
  HeldLock lock(home);
  // The first start finds no running.json. The folder is made here because the ofstream below
  // creates a file but not its parent.
  std::filesystem::create_directories(home.dataDir());
  Ended missing = runProgram(home, {"lumaq-control://invite/abc"}, home.env(std::nullopt));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("the app is already open\n"), std::string::npos) << missing.err;

  // A record left by an instance that is gone: its port answers nobody.
  std::ofstream(home.dataDir() / "running.json") << R"({"base":"http://127.0.0.1:9","token":"t"})";
  Ended stale = runProgram(home, {}, home.env(std::nullopt));
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(stale.err.find("the app is already open but does not answer; close it and try again\n"), std::string::npos)
      << stale.err;
}

TEST(Program, SelftestPrintsItsVerdict) {
  Home home;
  // A link and -debug are ignored; no window is needed.
  Ended e = runProgram(home, {"-selftest", "-debug", "lumaq-control://invite/x"}, home.env(std::nullopt));
  // Compared whole, so any other line on standard output fails the test.
  EXPECT_EQ(e.out, "selftest OK\n") << e.err;
  EXPECT_EQ(e.status, 0);
  EXPECT_FALSE(std::filesystem::exists(home.root / "data"));
  // TMPDIR is the home's root, so a scratch folder left by the self-test would lie directly in it.
  for (const auto& entry : std::filesystem::directory_iterator(home.root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("lumaq-customer-selftest-")) << entry.path();
  }
}

}  // namespace lumaq::cmd
