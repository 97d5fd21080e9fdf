/*
 * Runs splitHostPort over a table of addresses and compares either the host and port or the exact
 * error text.
 */
#include "tunnel/hostport.h"

#include <gtest/gtest.h>

namespace lumaq::tunnel {
namespace {

struct SplitCase {
  std::string_view text;
  std::string_view host;
  std::string_view port;
  std::string_view error;  // empty when the split succeeds
};

// The brackets around an IPv6 host are dropped, so "[2001:db8::1]:51820" gives the host
// "2001:db8::1". Without them its extra colons are an error. An empty host or port is accepted,
// and the port need not be a number. Errors quote the address, except for empty input.
TEST(SplitHostPort, SplitsAtTheLastColonAndRefusesMalformedHosts) {
  const SplitCase cases[] = {
      {"192.0.2.1:51820", "192.0.2.1", "51820", ""},
      {"node.example:80", "node.example", "80", ""},
      {"[2001:db8::1]:51820", "2001:db8::1", "51820", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
      {"host:", "host", "", ""},
      {":80", "", "80", ""},
      {"[]:80", "", "80", ""},
      {"host:port-text", "host", "port-text", ""},
      {"", "", "", "missing port in address"},
      {"node.example", "", "", "address node.example: missing port in address"},
      {"2001:db8::1:51820", "", "", "address 2001:db8::1:51820: too many colons in address"},
      {"[2001:db8::1]", "", "", "address [2001:db8::1]: missing port in address"},
      {"[2001:db8::1]x:80", "", "", "address [2001:db8::1]x:80: missing port in address"},
      {"[2001:db8::1]:80:90", "", "", "address [2001:db8::1]:80:90: too many colons in address"},
      {"[2001:db8::1:80", "", "", "address [2001:db8::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[ab]:8]0", "", "", "address [ab]:8]0: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = splitHostPort(c.text);
    // An empty error text marks a row that must split. The ASSERT in either branch comes before
    // the result or error is read, and a failing one ends the whole table, while a failed EXPECT
    // lets the later rows run.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace lumaq::tunnel
