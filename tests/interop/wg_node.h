#pragma once
// Real WireGuard peers for the interop test and the benchmark, driven through
// wgnode.sh: a network namespace of this process's own, wireguard-go nodes
// whose TUN devices live in it, and the HTTP node inside it. Everything is
// undone when the NodeNamespace is dropped, whatever went wrong before.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "support/temp_dir.h"

namespace lumaq::interop {

#ifndef LUMAQ_INTEROP_DIR
#error "LUMAQ_INTEROP_DIR must name tests/interop"
#endif
inline constexpr const char* kInteropDir = LUMAQ_INTEROP_DIR;
// Where wgnode.sh records what it started, one directory per namespace.
inline constexpr const char* kStateRoot = "/run/lumaq-interop";

// Why the root-only tests cannot run here, or empty when they can.
inline std::string whyNotRunnable() {
  if (::geteuid() != 0) return "needs root (network namespaces and TUN devices)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg"}) {
    if (::access(tool, X_OK) != 0) return fmt::format("needs {} (apt-get install wireguard-go wireguard-tools)", tool);
  }
  return {};
}

// Runs a program without handing it our descriptors (our sockets must not
// live on in the long-running processes it starts). Returns its standard
// output; a non-zero exit is an error.
inline Result<std::string> run(const std::vector<std::string>& argv) {
  // Built before fork: the child of a threaded process may not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(sysError(errno));
  const pid_t pid = ::fork();
  if (pid < 0) return fail(sysError(errno));
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return failf("{} failed (status {})", cmd, status);
  }
  return text;
}

inline Status helper(std::vector<std::string> args) {
  args.insert(args.begin(), {"/bin/bash", std::string(kInteropDir) + "/wgnode.sh"});
  auto r = run(args);
  if (!r) return fail(r.error());
  return {};
}

// A name no other run uses at the same time: the process id and a counter
// (wgnode.sh sweep reads the process id back). With a three-letter prefix
// it stays within the kernel's 15 characters for interface names.
inline std::string uniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return fmt::format("{}{}x{}", prefix, ::getpid(), counter++);
}

// A free UDP port on loopback at the moment of asking.
inline int freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  ::close(fd);
  return ntohs(sin.sin_port);
}

class NodeNamespace {
 public:
  NodeNamespace() : name_(uniqueName("lqns")) {
    // What a crashed or killed run left behind goes first.
    (void)helper({"sweep"});
    made_ = helper({"ns", name_});
  }
  ~NodeNamespace() { (void)helper({"down", name_}); }
  NodeNamespace(const NodeNamespace&) = delete;
  NodeNamespace& operator=(const NodeNamespace&) = delete;

  const Status& made() const { return made_; }
  const std::string& name() const { return name_; }

  // Starts wireguard-go `ifname` with the private key, its TUN device in the
  // namespace at cidr, listening on the host's UDP port.
  Status node(const std::string& ifname, const std::string& cidr, const std::string& privateKey, int port) {
    const auto keyFile = dir_ / (ifname + ".key");
    {
      const int fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return fail(sysError(errno));
      const std::string text = privateKey + "\n";
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      if (!ok) return fail("cannot write the key file");
    }
    return helper({"node", name_, ifname, cidr, keyFile.string(), std::to_string(port)});
  }
  Status peer(const std::string& ifname, const std::string& publicKey, const std::string& allowed,
              const std::string& endpoint = "", int keepalive = 0) {
    std::vector<std::string> args{"peer", ifname, publicKey, allowed};
    if (!endpoint.empty() || keepalive > 0) args.push_back(endpoint);
    if (keepalive > 0) args.push_back(std::to_string(keepalive));
    return helper(args);
  }
  Status stop(const std::string& ifname) { return helper({"stop", name_, ifname}); }
  // The process id of wireguard-go `ifname`, as wgnode.sh recorded it.
  Result<pid_t> wireguardPid(const std::string& ifname) const {
    std::ifstream file(fmt::format("{}/{}/wg-{}.pid", kStateRoot, name_, ifname));
    pid_t pid = 0;
    if (!(file >> pid) || pid <= 0) return failf("no process recorded for wireguard-go {}", ifname);
    return pid;
  }
  // The HTTP node on port 80 of every address in the namespace.
  Status http() { return helper({"http", name_, std::string(kInteropDir) + "/http_node.py"}); }
  // A command inside the namespace; its standard output.
  Result<std::string> exec(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return run(argv);
  }
  // The seconds since the epoch of the latest handshake with the peer, 0 for none.
  Result<long> latestHandshake(const std::string& ifname, const std::string& publicKey) {
    auto out = run({"wg", "show", ifname, "latest-handshakes"});
    if (!out) return std::unexpected(out.error());
    size_t at = out->find(publicKey);
    if (at == std::string::npos) return failf("no peer {} on {}", publicKey, ifname);
    return std::stol(out->substr(at + publicKey.size()));
  }

 private:
  std::string name_;
  test::TempDir dir_{"lumaq-wgnode-"};  // the nodes' key files
  Status made_;
};

}  // namespace lumaq::interop
