/*
 * Checks that SingleInstance gives a name to the first caller only: a repeat in the same process
 * or in another one gets false, and the name is free again once its holder has ended. Each test
 * makes a TempHome first, because the lock file is created in the runtime directory that it sets.
 */
#include "winshell/single_instance.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/read_text.h"
#include "temp_home.h"

namespace lumaq::winshell {

TEST(SingleInstance, FirstHolderThenNotAgainInTheSameProcess) {
  TempHome home;
  EXPECT_TRUE(SingleInstance("lumaq-customer-test-a"));
  EXPECT_FALSE(SingleInstance("lumaq-customer-test-a"));
  EXPECT_TRUE(SingleInstance("lumaq-customer-test-b"));
  EXPECT_TRUE(std::filesystem::exists(home.dir("XDG_RUNTIME_DIR") / "lumaq-customer-test-a.lock"));
}

TEST(SingleInstance, HeldByAnotherProcessUntilItEnds) {
  TempHome home;
  // The child sends its answer through ready, then stays alive and keeps the name until quit
  // reaches end of file.
  int ready[2], quit[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(quit), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes its own copy of quit's write end, or its read would never end when the parent
  // closes the other.
  if (child == 0) {
    ::close(quit[1]);
    char c = SingleInstance("lumaq-customer-test-c") ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(quit[0], &c, 1);
    ::_exit(0);
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  EXPECT_EQ(got, '1');
  EXPECT_FALSE(SingleInstance("lumaq-customer-test-c"));
  ::close(quit[1]);
  int status = 0;
  // The child must be gone before the name is asked for again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(SingleInstance("lumaq-customer-test-c"));
  for (int fd : {ready[0], ready[1], quit[0]}) ::close(fd);
}

// The runtime directory is a file, so no lock can be made there: the program goes on, and the log says so.
TEST(SingleInstance, ALockThatCannotBeMadeGoesOnAndIsLogged) {
  TempHome home;
  const std::filesystem::path notADir = home.root() / "not-a-dir";
  std::ofstream(notADir) << "x";
  ::setenv("XDG_RUNTIME_DIR", notADir.c_str(), 1);
  const std::filesystem::path log = home.root() / "log.txt";
  setLogFile(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const bool first = SingleInstance("lumaq-customer-test-d");
  setLogFile(-1);
  EXPECT_TRUE(first);
  EXPECT_NE(
      test::readText(log).find("single instance: cannot hold " + (notADir / "lumaq-customer-test-d.lock").string()),
      std::string::npos)
      << test::readText(log);
}

}  // namespace lumaq::winshell
