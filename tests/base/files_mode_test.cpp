// The Linux side of whole-file writes: the modes given, and a write that the
// system stops half-way.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

namespace lumaq {
namespace {

using test::modeOf;

class FilesMode : public ::testing::Test {
 protected:
  test::TempDir dir_{"lumaq-base-files-"};
};

TEST_F(FilesMode, EveryWriteGivesTheAccessAskedFor) {
  const auto file = dir_ / "entry";
  ASSERT_TRUE(writeFileAtomic(file, "a", FileAccess::EveryoneReads));
  EXPECT_EQ(modeOf(file), 0644u);
  ASSERT_TRUE(writeFileAtomic(file, "b", FileAccess::OwnerOnly));
  EXPECT_EQ(modeOf(file), 0600u);
  ASSERT_TRUE(writeFileAtomic(file, "c", FileAccess::EveryoneReads));
  EXPECT_EQ(modeOf(file), 0644u);
}

// A file size limit stops the write after its first bytes (EFBIG); the child
// reports what it then finds.
TEST_F(FilesMode, AWriteStoppedHalfWayLeavesTheOldFileAndNoCompanion) {
  const auto file = dir_ / "state.bin";
  const std::string old(100, 'o');
  ASSERT_TRUE(writeFileAtomic(file, old, FileAccess::OwnerOnly));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto s = writeFileAtomic(file, std::string(1 << 20, 'n'), FileAccess::OwnerOnly);
    const bool whole = readWholeFile(file).value_or("") == old;
    const bool companion = std::filesystem::exists(dir_ / "state.bin.tmp");
    ::_exit(!s && whole && !companion ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write passed, the old file changed or the companion stayed";
}

}  // namespace
}  // namespace lumaq
