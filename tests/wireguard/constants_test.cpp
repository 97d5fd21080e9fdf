/*
 * Pins the protocol's constants to literal numbers and strings, so a change to a base value or to
 * the formula that derives another one fails here. The labels are wrapped in std::string to
 * compare their characters instead of pointers.
 */
#include "wireguard/constants.h"

#include <gtest/gtest.h>

namespace lumaq::wg {

// The derived values against the numbers the protocol publishes.
TEST(WgConstants, MatchThePublishedValues) {
  EXPECT_EQ(kRekeyAfterMessages, 1152921504606846976u);    // 2^60
  EXPECT_EQ(kRejectAfterMessages, 18446744073709543423u);  // 2^64 - 2^13 - 1
  EXPECT_EQ(kMaxTimerHandshakes, 18);                      // 90 s / 5 s
  EXPECT_EQ(kRekeyOnReceiveAge, 165s);
  EXPECT_EQ(kNewHandshakeAfterSilence, 15s);
  EXPECT_EQ(kZeroKeysAfter, 540s);
  EXPECT_EQ(kHandshakeInitiationRate, 20ms);
  EXPECT_EQ(kRekeyTimeoutJitterMax, 333'333'333ns);
  EXPECT_EQ(std::string(kConstruction), "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s");
  EXPECT_EQ(std::string(kIdentifier), "WireGuard v1 zx2c4 Jason@zx2c4.com");
  EXPECT_EQ(std::string(kLabelMac1), "mac1----");
  EXPECT_EQ(std::string(kLabelCookie), "cookie--");
}

}  // namespace lumaq::wg
