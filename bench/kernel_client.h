#pragma once
// What the benchmarks against the mock panel share: a wireguard-go client of
// the panel with the kernel's TCP (the peer every figure is compared with),
// percentiles, and the machine-readable line scripts/bench collects.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace lumaq::bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// Figures for scripts/bench, one line each: "figure <kind> <name> <ours> <peer> <aim>".
// ratio: ours/peer within aim; atmost: ours no more than the peer's; bound:
// ours within aim, no peer; share: ours/peer, higher is better, no aim;
// atleast: ours/peer, higher is better, at least aim.
inline void figure(const char* kind, const char* name, double ours, double peer, double aim) {
  std::printf("figure %s %s %.4f %.4f %.4f\n", kind, name, ours, peer, aim);
}

// A wireguard-go client of the panel with the kernel's TCP in a namespace of
// its own (the mock panel's reference peer), kept up by a helper process.
class KernelClient {
 public:
  // With quickAck its routes acknowledge at once, so that the peer's own
  // delayed ACKs do not slow it down.
  static Result<std::unique_ptr<KernelClient>> Start(const std::string& link, bool quickAck = false) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return fail(sysError(errno));
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string dir = std::string(LUMAQ_SOURCE_DIR) + "/tests/e2e/mockpanel";
      std::string quick = quickAck ? "True" : "False";
      std::string script =
          "import sys; sys.path.insert(0, '" + dir +
          "'); import peer, netns; p = peer.KernelPeer.from_link(sys.stdin.readline().strip()); p.start()\n"
          "if " +
          quick +
          ":\n"
          "    for r in netns.run(['ip', 'route', 'show'], ns=p.namespace).splitlines():\n"
          "        netns.run(['ip', 'route', 'change', *r.split(), 'quickack', '1'], ns=p.namespace)\n"
          "print(p.namespace, flush=True); sys.stdin.read(); p.close()";
      ::execlp("python3", "python3", "-c", script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::unique_ptr<KernelClient> c(new KernelClient());
    c->pid_ = pid;
    c->in_ = in[1];
    std::string line = link + "\n";
    if (::write(c->in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return fail("kernel peer: no input");
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') c->ns_ += ch;
    ::close(out[0]);
    if (c->ns_.empty()) return fail("the kernel peer did not start");
    return c;
  }
  ~KernelClient() {
    ::close(in_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // Runs the work on a thread that lives in the client's namespace; threads
  // it starts live there too.
  template <class F>
  Status inside(F work) {
    return inNamespace(ns_, work);
  }

  // Runs the work on a thread in the named namespace.
  template <class F>
  static Status inNamespace(const std::string& ns, F work) {
    Status result;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        result = fail("cannot enter the namespace " + ns);
      } else {
        work();
      }
      if (fd >= 0) ::close(fd);
    });
    t.join();
    return result;
  }

 private:
  KernelClient() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  std::string ns_;
};

}  // namespace lumaq::bench
