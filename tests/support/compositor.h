#pragma once
// A Wayland desktop for the window tests (Linux only): weston on its x11 backend inside an Xvfb of its own,
// which gives the compositor a seat with a keyboard and a pointer (its headless backend has none). Started with
// --debug, so that weston-screenshooter may take the screen.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "support/temp_dir.h"
#include "support/virtual_display.h"

namespace lumaq::test {

// The exit status with which a test program tells CTest that it was skipped.
inline constexpr int kSkipped = 77;

// Whether this run of a window test is its Wayland run (CTest sets LUMAQ_TEST_WAYLAND=1).
inline bool waylandRun() {
  const char* v = ::getenv("LUMAQ_TEST_WAYLAND");
  return v != nullptr && std::string_view(v) == "1";
}

// In the Wayland run, a computer without weston skips the whole program with kSkipped.
inline void skipWithoutWeston() {
  if (!waylandRun()) return;
  if (std::system("command -v weston >/dev/null 2>&1 && command -v weston-screenshooter >/dev/null 2>&1") == 0) {
    return;
  }
  std::fprintf(stderr, "skipped: weston is not installed (scripts/bootstrap installs it)\n");
  std::exit(kSkipped);
}

class Compositor {
 public:
  // width and height of the output, in pixels.
  Compositor(int width, int height) : display_(std::to_string(width) + "x" + std::to_string(height) + "x24") {
    if (display_.name().empty()) return;
    std::filesystem::path run = dir_ / "run";
    std::filesystem::create_directory(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    const std::string socket = "wayland-lumaq";
    const std::string w = "--width=" + std::to_string(width), h = "--height=" + std::to_string(height);
    const std::string log = "--log=" + (dir_ / "weston.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
      ::setenv("DISPLAY", display_.name().c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
      ::unsetenv("WAYLAND_DISPLAY");
      ::execlp("weston", "weston", "--backend=x11-backend.so", "--use-pixman", "--debug", "--idle-time=0",
               ("--socket=" + socket).c_str(), w.c_str(), h.c_str(), log.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The socket appears once weston accepts clients; its shell (panel, background) follows at once.
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      if (std::filesystem::exists(run / socket)) {
        socket_ = (run / socket).string();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Compositor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // The compositor's socket as an absolute path (WAYLAND_DISPLAY takes one); empty when it did not start.
  const std::string& socket() const { return socket_; }
  std::string log() const {
    std::FILE* f = std::fopen((dir_ / "weston.log").c_str(), "r");
    if (f == nullptr) return {};
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  // The whole output as a PNG file at `to`, taken by weston-screenshooter (which writes into its working
  // directory under a name of its own); false when none was written.
  bool screenshot(const std::filesystem::path& to) const {
    TempDir shots{"lumaq-shot-"};
    std::string cmd =
        "cd '" + shots.path().string() + "' && WAYLAND_DISPLAY='" + socket_ + "' weston-screenshooter >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    for (const auto& e : std::filesystem::directory_iterator(shots.path())) {
      std::error_code ec;
      std::filesystem::copy_file(e.path(), to, std::filesystem::copy_options::overwrite_existing, ec);
      return !ec;
    }
    return false;
  }

 private:
  VirtualDisplay display_;
  TempDir dir_{"lumaq-weston-"};
  pid_t pid_ = -1;
  std::string socket_;
};

}  // namespace lumaq::test
