/*
 * Turns an endpoint into numeric text, blocking the caller while a name is looked up. The endpoint
 * is split first; an address literal returns at once, and a name gets a c-ares channel that lives
 * for this call. c-ares reports through a callback into a Lookup, while drive feeds it socket
 * events and timeouts until that record is finished or the deadline passes. The port text is
 * carried through unchecked.
 */
#include "tunnel/resolve.h"

#include <ares.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "base/inner_addr.h"
#include "platform/socket.h"
#include "tunnel/hostport.h"

namespace lumaq::tunnel {
namespace {

using Clock = std::chrono::steady_clock;

std::string joinHostPort(const InnerAddr& addr, std::string_view port) {
  const std::string host = addr.str();
  // A colon in the host text marks IPv6, which needs brackets to keep the port separable.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::string(port);
  return host + ":" + std::string(port);
}

// Copies the address bytes as they stand, in network order. Another family gives nothing, so
// onAnswer moves on to the next node.
std::optional<InnerAddr> addrOf(const ares_addrinfo_node* node) {
  if (node->ai_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, b.size());
    return InnerAddr::v4(b);
  }
  if (node->ai_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, b.size());
    return InnerAddr::v6(b);
  }
  return std::nullopt;
}

// The outcome of one ares_getaddrinfo call.
struct Lookup {
  // Set on success and failure alike; only first tells whether an address came.
  bool finished = false;
  std::optional<InnerAddr> first;
};

// c-ares may call this from within ares_getaddrinfo, ares_process_fd, ares_cancel or ares_destroy,
// so the Lookup behind arg must be alive in all of them. The result belongs to the callback, which
// frees it after copying the address out.
void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->finished = true;
  if (status == ARES_SUCCESS && result != nullptr) {
    for (const ares_addrinfo_node* n = result->nodes; n != nullptr && !lookup->first; n = n->ai_next) {
      lookup->first = addrOf(n);
    }
  }
  if (result != nullptr) ares_freeaddrinfo(result);
}

// Runs the channel until the lookup has finished or the deadline has passed;
// at the deadline the lookup is cancelled, which finishes it without an address.
void drive(ares_channel channel, Lookup& lookup, Clock::time_point deadline) {
  while (!lookup.finished) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ares_cancel(channel);
      return;
    }
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
    const int mask = ares_getsock(channel, socks.data(), static_cast<int>(socks.size()));
    std::array<platform::PollItem, ARES_GETSOCK_MAXNUM> fds{};
    size_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= platform::kWaitRead;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= platform::kWaitWrite;
      if (events != 0) fds[count++] = platform::PollItem{static_cast<int>(socks[i]), events, 0};
    }
    // The time left caps the wait c-ares asks for: 2500 ms becomes 2 s and 500000 us.
    timeval maxWait{static_cast<decltype(timeval::tv_sec)>(left.count() / 1000),
                    static_cast<decltype(timeval::tv_usec)>(left.count() % 1000 * 1000)};
    timeval wait{};
    ares_timeout(channel, &maxWait, &wait);
    // Rounded up, so 1500 us waits 2 ms: rounding down would wake before the c-ares timeout is
    // due. The minimum of 1 ms below keeps the loop from spinning.
    const int waitMs = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
    const int ready = platform::pollSockets(std::span(fds.data(), count), std::max(waitMs, 1)).value_or(-1);
    // A failed poll is handled like an expired one, and the deadline check above still ends the
    // loop.
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts and retries
      continue;
    }
    for (size_t i = 0; i < count; ++i) {
      // A hangup counts as readable so that c-ares reads the socket and notices the closed
      // connection.
      const bool readable = fds[i].got & (platform::kWaitRead | platform::kWaitHangup);
      const bool writable = fds[i].got & platform::kWaitWrite;
      if (!readable && !writable) continue;
      const auto fd = static_cast<ares_socket_t>(fds[i].fd);
      ares_process_fd(channel, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
    }
  }
}

// The first address of one family-limited lookup, if any arrives in time.
// The lookup must outlive the channel: destroying a channel answers what is
// still pending.
std::optional<InnerAddr> lookupOnce(ares_channel channel, Lookup& lookup, const std::string& host, int family,
                                    int flags, Clock::time_point deadline) {
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  hints.ai_flags = flags;
  // The answer can arrive during this call, for instance from the hosts file; drive then returns
  // without waiting.
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, onAnswer, &lookup);
  drive(channel, lookup, deadline);
  return lookup.first;
}

// An initialised c-ares channel, destroyed when dropped.
class Channel {
 public:
  static std::optional<Channel> open(const ResolveSettings& settings) {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    ares_options opts{};
    int mask = 0;
    if (!settings.lookups.empty()) {
      // The option field is a non-const char*, hence the cast; c-ares looks at it only when the
      // mask bit is set.
      opts.lookups = const_cast<char*>(settings.lookups.c_str());
      mask |= ARES_OPT_LOOKUPS;
    }
    ares_channel ch = nullptr;
    if (ares_init_options(&ch, &opts, mask) != ARES_SUCCESS) return std::nullopt;
    // Wrapped before the servers are set, so that the failure return below destroys the channel.
    Channel c(ch);
    if (!settings.servers.empty() && ares_set_servers_ports_csv(ch, settings.servers.c_str()) != ARES_SUCCESS) {
      return std::nullopt;
    }
    return c;
  }
  // The source is left null, so ares_destroy runs once per channel.
  Channel(Channel&& o) noexcept : ch_(std::exchange(o.ch_, nullptr)) {}
  Channel& operator=(Channel&&) = delete;
  ~Channel() {
    if (ch_ != nullptr) ares_destroy(ch_);
  }
  ares_channel get() const { return ch_; }

 private:
  explicit Channel(ares_channel ch) : ch_(ch) {}
  ares_channel ch_;
};

std::optional<InnerAddr> lookUp(const std::string& host, const ResolveSettings& settings) {
  // Declared before the channel and so destroyed after it. Each lookup has its own record because
  // finished is not reset.
  Lookup ipv4;
  Lookup any;
  auto channel = Channel::open(settings);
  if (!channel) return std::nullopt;
  // One deadline for both lookups: if IPv4 uses up the whole timeout, the second is cancelled at
  // once unless it is answered immediately.
  const auto deadline = Clock::now() + settings.timeout;
  const int flags = settings.hostsFromEnvironment ? ARES_AI_ENVHOSTS : 0;
  if (auto v4 = lookupOnce(channel->get(), ipv4, host, AF_INET, flags, deadline)) return v4;
  return lookupOnce(channel->get(), any, host, AF_UNSPEC, flags, deadline);
}

}  // namespace

Result<std::string> resolve(std::string_view endpoint, const ResolveSettings& settings) {
  auto split = splitHostPort(endpoint);
  if (!split) return std::unexpected(split.error());
  if (auto literal = InnerAddr::parse(split->host)) return joinHostPort(*literal, split->port);

  // c-ares needs a NUL-terminated name, which a view into the endpoint does not give.
  const std::string host(split->host);
  auto found = lookUp(host, settings);
  if (!found) return failf("cannot look up {}", host);
  return joinHostPort(found->unmap(), split->port);
}

}  // namespace lumaq::tunnel
