// Saving when the data directory cannot be flushed after the rename: the new
// set-up is already in place, so the save succeeds and the failure is logged.
// A seccomp filter in a child process refuses only the opening of directories.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include "base/log.h"
#include "customerapp/app_fixture.h"

namespace lumaq::customerapp {
namespace {

#if defined(__x86_64__)
// open and openat with O_DIRECTORY fail with EACCES; every other call passes.
bool refuseOpeningDirectories() {
  // The filter loads 32 bits at these offsets. On little-endian x86-64 that is the low half of the
  // argument, where the flags are. They are the second argument of open and the third of openat.
  constexpr uint32_t kFlagsOfOpen = offsetof(seccomp_data, args[1]);
  constexpr uint32_t kFlagsOfOpenat = offsetof(seccomp_data, args[2]);
  // Jump offsets count from the next instruction, so adding or removing a line means counting
  // again. A match on SYS_openat skips 2 to the load of its flags; a match on SYS_open skips 3 to
  // the other load. Both paths meet at the O_DIRECTORY test, which falls through to EACCES if the
  // bit is set and otherwise skips 1 to the final allow.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 3, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsOfOpenat),
      BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsOfOpen),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_DIRECTORY, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  // Without no_new_privs the kernel refuses a filter from an unprivileged process. A filter cannot
  // be taken off again, which is why it is installed in a child.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}
#endif

TEST(SaveSync, AFailedFlushOfTheDirectoryAfterTheRenameIsLoggedNotReturned) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the seccomp filter is written for x86-64";
#else
  TempDir dir;
  std::string logPath = dir.file("test.log");
  state setUp{SecretText("dk="),
              *InnerAddr::parse("10.91.0.7"),
              {invite::Node{"203.0.113.5:51820", "nk=", *InnerAddr::parse("10.89.0.1")}},
              std::nullopt};
  // The child's assertions would not reach the parent's test result, so it sends its outcome as
  // text through this pipe.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only this single-threaded child runs under the filter.
    ::close(report[0]);
    // The log goes to a file because the parent has to read it after the child has ended.
    setLogFile(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    auto app = App::New(dir.path(), std::make_shared<TestProtector>(), "pc");
    std::string outcome = !app ? "new: " + app.error().text() : "";
    if (app) {
      // App::New and this set-up run before the filter is installed, so only the save meets the
      // refusal.
      AppTest::arrange(**app, [&](AppTest::Inside& in) { in.st = state(setUp); });
      if (!refuseOpeningDirectories()) {
        outcome = "the filter was not installed";
      } else if (auto s = AppTest::save(**app); !s) {
        outcome = "save: " + s.error().text();
      } else {
        outcome = "saved";
      }
    }
    (void)!::write(report[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string outcome;
  char buf[512];
  // Reads until end of file, which comes only when no write end is open: the parent has closed its
  // own, and the child's closes on exit.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) outcome.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  EXPECT_EQ(outcome, "saved");
  // The full new content under the final name shows that the rename took place before the flush
  // failed.
  EXPECT_EQ(readBytes(dir.file("state.bin")), std::string(TestProtector::kSeal) + encodeState(setUp));
  EXPECT_FALSE(std::filesystem::exists(dir.file("state.bin.tmp")));
  std::string log = readBytes(logPath);
  EXPECT_NE(log.find("state.bin: written but not flushed to the disk: flush " + dir.path()), std::string::npos) << log;
#endif
}

}  // namespace
}  // namespace lumaq::customerapp
