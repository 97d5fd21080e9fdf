// The mock panel as a child process of the test, on systems where the test can start it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "mock_panel.h"

namespace lumaq::testing {
namespace {

// In milliseconds, because what is left of it goes to poll as an int.
constexpr int kStartLimitMs = 60000;
constexpr auto kStopLimit = std::chrono::seconds(20);

std::string panelScript() { return std::string(LUMAQ_SOURCE_DIR) + "/tests/e2e/mockpanel/panel.py"; }

// The first line the process prints, within the start limit.
Result<std::string> readLine(int fd) {
  std::string line;
  // One deadline covers the whole line: each pass gives poll only the time that is left, so a
  // process that prints slowly cannot stretch the wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("the mock panel did not start in time");
    pollfd p{.fd = fd, .events = POLLIN};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides
    // whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // One byte at a time, so nothing after the newline is taken out of the pipe.
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return fail("the mock panel ended before it was up (see its standard error)");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::string MockPanel::unavailable() {
  if (::geteuid() != 0) return "the mock panel needs root (network namespaces, TUN devices)";
  if (::access("/dev/net/tun", F_OK) != 0) return "the mock panel needs /dev/net/tun";
  if (::access("/usr/bin/wireguard-go", X_OK) != 0) return "the mock panel needs wireguard-go";
  return {};
}

Result<std::unique_ptr<MockPanel>> MockPanel::Start(int nodes) {
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the Python process; the copy that dup2 puts on
  // descriptor 1 does not carry the flag and stays open as its standard output.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(sysError(errno));
  std::string count = std::to_string(nodes);
  std::string script = panelScript();
  pid_t pid = ::fork();
  if (pid < 0) return fail(sysError(errno));
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    const char* argv[] = {"python3", script.c_str(), "up", "--nodes", count.c_str(), "--lifetime", "900", nullptr};
    ::execvp("python3", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::unique_ptr<MockPanel> p(new MockPanel());
  // Set before the first line is read, so that on an early return the destructor has a child to
  // reap and a descriptor to close.
  p->pid_ = pid;
  p->out_ = pipeFds[0];
  auto line = readLine(p->out_);
  if (!line) return fail(line.error());
  if (auto s = p->describe(*line); !s) return fail(s.error());
  return p;
}

MockPanel::~MockPanel() {
  (void)control("POST", "/shutdown");
  auto until = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  // waitpid gives 0 only while the child still runs. Past the stop limit the child gets SIGTERM
  // and a blocking wait, which reaps it.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (out_ >= 0) ::close(out_);
}

}  // namespace lumaq::testing
