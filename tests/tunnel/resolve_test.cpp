#include "tunnel/resolve.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "platform/socket.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace lumaq::tunnel {
namespace {

using namespace std::chrono_literals;

// Lookups from a hosts file of the test's own (c-ares reads CARES_HOSTS),
// never from DNS.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(hostsPath_) << "2001:db8::10 both.test\n"
                                 "192.0.2.10 both.test\n"
                                 "2001:db8::20 only6.test\n"
                                 "::ffff:192.0.2.30 mapped.test\n"
                                 "192.0.2.40 first.test\n"
                                 "192.0.2.41 first.test\n";
    test::setEnv("CARES_HOSTS", hostsPath_.string().c_str());
  }
  void TearDown() override { test::unsetEnv("CARES_HOSTS"); }

  static ResolveSettings hostsOnly() { return ResolveSettings{.lookups = "f", .hostsFromEnvironment = true}; }

  test::TempDir dir_;
  // Must stay below dir_: members are initialized in the order of their declaration.
  std::filesystem::path hostsPath_ = dir_ / "hosts";
};

struct ResolveCase {
  std::string_view endpoint;
  std::string_view want;  // the resolved text, or the error text
  bool ok;
};

TEST_F(ResolveTest, LiteralsAreWrittenBackWithoutLookupAndNamesComeFromTheResolver) {
  const ResolveCase cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", true},
      {"[2001:DB8:0:0::1]:51820", "[2001:db8::1]:51820", true},
      {"[fe80::1%eth0]:7", "[fe80::1%eth0]:7", true},
      // A literal is not unmapped; only looked-up addresses are.
      {"[::ffff:192.0.2.1]:5", "[::ffff:192.0.2.1]:5", true},
      // The port is the device's to check.
      {"192.0.2.1:not-a-port", "192.0.2.1:not-a-port", true},
      {"both.test:51820", "192.0.2.10:51820", true},
      {"only6.test:51820", "[2001:db8::20]:51820", true},
      {"mapped.test:1", "192.0.2.30:1", true},
      {"first.test:2", "192.0.2.40:2", true},
      {"[both.test]:3", "192.0.2.10:3", true},
      {"missing.test:51820", "cannot look up missing.test", false},
      {"both.test", "address both.test: missing port in address", false},
      {"2001:db8::1:51820", "address 2001:db8::1:51820: too many colons in address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto got = resolve(c.endpoint, hostsOnly());
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().text());
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
}

TEST_F(ResolveTest, LocalhostComesFromTheSystemHostsFile) {
  test::unsetEnv("CARES_HOSTS");
  auto got = resolve("localhost:80", hostsOnly());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "127.0.0.1:80");
}

// A DNS server on loopback that takes queries and never answers: only the
// deadline can end the lookup.
TEST_F(ResolveTest, TheDeadlineEndsALookupThatGetsNoAnswer) {
  Fd silent = platform::openSocket(AF_INET, SOCK_DGRAM).value_or(Fd());
  ASSERT_TRUE(silent.valid());
  // Port 0 lets the kernel pick a free port, which getsockname reads back for the server setting.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&sin), &len), 0);

  // "b" asks DNS alone, so no hosts file can answer in its place.
  ResolveSettings settings{
      .timeout = 300ms, .lookups = "b", .servers = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port))};
  auto got = resolve("slow.test:51820", settings);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "cannot look up slow.test");

  // Nobody reads the socket, so the query is still queued after the lookup has ended and a wait of
  // 0 finds it.
  EXPECT_TRUE(platform::waitSocket(silent.get(), platform::kWaitRead, 0).value_or(false))
      << "the lookup never asked the server";
}

}  // namespace
}  // namespace lumaq::tunnel
