// Our public keys against wg(8)'s: a host program, so this test is Linux's.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>

#include "base/random.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "tunnel/keys.h"

namespace lumaq::tunnel {
namespace {

std::string textOf(std::span<const uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// wg(8)'s public key for a private key text.
std::optional<std::string> wgPubkey(const std::string& priv) {
  // Lives until the function returns, so the key file is still there while wg reads it.
  test::TempDir dir;
  const auto path = dir / "private.key";
  // A result that tests true is taken as a failed write.
  if (platform::writeFileSynced(path, priv + "\n")) return std::nullopt;
  FILE* p = ::popen(("wg pubkey < '" + path.string() + "'").c_str(), "r");
  std::string out;
  char buf[256];
  for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // The output is read to its end before pclose waits for the command. A failed popen counts as
  // -1, so it ends in nullopt just like a command that exits with an error.
  int status = p != nullptr ? ::pclose(p) : -1;
  if (status != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(TunnelKeys, PublicKeyAgreesWithWg) {
  if (::access("/usr/bin/wg", X_OK) != 0) GTEST_SKIP() << "wg (wireguard-tools) is not installed";
  for (int i = 0; i < 4; ++i) {
    std::array<uint8_t, 32> raw{};
    randomBytes(raw);  // unclamped on purpose
    // The first round uses a clamped key from KeyPair, the other three raw random bytes, so both
    // sides have to clamp alike. A nullopt from wgPubkey compares unequal and fails the test.
    std::string priv = i == 0 ? KeyPair()->privateKey : textOf(raw);
    EXPECT_EQ(wgPubkey(priv), PublicKey(priv).value());
  }
}

}  // namespace
}  // namespace lumaq::tunnel
