/*
 * Starts the program as a child process and gathers its exit status and output. A Home owns a
 * temporary tree and builds an environment that points into it; runProgram hands such an
 * environment to a Process, waits through waitFor's polling and reads the two output files back. A
 * test that needs the program to keep running holds the Process itself and uses wait() and pid().
 * The Home has to outlive the Process, whose files lie in its tree.
 */
#pragma once
// Runs the real program in a home of its own: fresh XDG directories, the
// display given or none, its output kept in files.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/read_text.h"
#include "support/temp_dir.h"

namespace lumaq::cmd {

// Polls until the check holds, for at most `limit`.
template <class F>
bool waitFor(F check, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One more look after the deadline, so a change during the last sleep counts and a limit of 0
  // still checks once.
  return check();
}

class Home {
 public:
  Home() {
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  }
  std::filesystem::path dataDir() const { return root / "data" / "lumaq-customer"; }

  // The environment of a start: ours, less every display and XDG setting,
  // plus the home's own.
  std::vector<std::string> env(const std::optional<std::string>& display, bool withHome = true) const {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=") || kv.starts_with("XDG_") ||
          kv.starts_with("HOME=") || kv.starts_with("TMPDIR=")) {
        continue;
      }
      out.emplace_back(kv);
    }
    if (display) out.push_back("DISPLAY=" + *display);
    out.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    out.push_back("TMPDIR=" + root.string());
    if (withHome) {
      out.push_back("HOME=" + root.string());
      out.push_back("XDG_DATA_HOME=" + (root / "data").string());
      out.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    }
    return out;
  }

  test::TempDir dir{"lumaq-bin-"};
  // Bound to dir's path, so dir has to be declared first.
  const std::filesystem::path& root = dir.path();
};

class Process {
 public:
  Process(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::filesystem::path& out,
          const std::filesystem::path& err) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& kv : env) envp.push_back(const_cast<char*>(kv.c_str()));
    // execve needs both lists to end in a null pointer. It returns only on failure; _exit then
    // gives 127 without running exit handlers copied from the test process.
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ~Process() {
    // A set status means the child was already reaped and its pid may belong to another process.
    // Otherwise it is killed and reaped here.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status, or nothing when it has not ended within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    waitFor(
        [&] {
          int st = 0;
          // Reaps the child at most once: a later call finds status_ set and skips waitpid. An
          // exit(2) gives 2; an end by a signal gives 128, whichever signal it was.
          if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
          return status_.has_value();
        },
        limit);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// One start that is expected to end by itself.
struct Ended {
  std::optional<int> status;
  std::string out, err;
};

inline Ended runProgram(const Home& home, const std::vector<std::string>& args, const std::vector<std::string>& env,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::vector<std::string> all{LUMAQ_CUSTOMER_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  Process p(all, env, home.root / "out.txt", home.root / "err.txt");
  Ended e;
  // Past the limit the status stays empty, the files hold the output so far, and p's destructor
  // kills the child on return.
  e.status = p.wait(limit);
  e.out = test::readText(home.root / "out.txt");
  e.err = test::readText(home.root / "err.txt");
  return e;
}

}  // namespace lumaq::cmd
