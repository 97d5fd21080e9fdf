// A longer path for a road that is not in this process (user_road.py): relays of DelayPath to one node's UDP
// port, each holding its datagrams for half the added round trip each way. Prints the relays' front ports on
// one line and relays until its standard input ends.
//
//   delay_relay NODE_PORT ADDED_RTT_MS COUNT
#include <charconv>
#include <cstdio>
#include <cstring>

#include "delay_path.h"

namespace {

int number(const char* text) {
  int n = -1;
  std::from_chars(text, text + std::strlen(text), n);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delay_relay NODE_PORT ADDED_RTT_MS COUNT\n");
    return 2;
  }
  const int port = number(argv[1]), rttMs = number(argv[2]), count = number(argv[3]);
  if (port <= 0 || port > 65535 || rttMs < 0 || rttMs > 1000 || count <= 0 || count > 16) {
    std::fprintf(stderr, "delay_relay: bad arguments\n");
    return 2;
  }
  std::vector<lumaq::bench::DelayPath> paths;
  for (int i = 0; i < count; ++i) {
    auto p = lumaq::bench::DelayPath::open(static_cast<uint16_t>(port), std::chrono::microseconds(rttMs * 500));
    if (!p) {
      std::fprintf(stderr, "delay_relay: %s\n", p.error().text().c_str());
      return 1;
    }
    std::printf("%s%u", i == 0 ? "" : " ", p->frontPort());
    paths.push_back(std::move(*p));
  }
  std::printf("\n");
  std::fflush(stdout);
  lumaq::bench::DelayPath::run(paths, 0);
  return 0;
}
