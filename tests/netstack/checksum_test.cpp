#include "netstack/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

extern "C" uint16_t lwip_standard_chksum(const void* data, int len);

namespace lumaq::netstack {
namespace {

// Two bytes at a time, as lwIP's own routine adds them.
uint16_t slowSum(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  for (; n >= 2; p += 2, n -= 2) {
    uint16_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
  }
  if (n == 1) {
    uint16_t w = 0;
    std::memcpy(&w, p, 1);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

TEST(Checksum, MatchesTheWordByWordSumAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(70000);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 72; ++n) lengths.push_back(n);
  for (size_t n : {1400, 1420, 1459, 1460, 65535}) lengths.push_back(n);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n : lengths) {
      const uint8_t* p = buf.data() + offset;
      EXPECT_EQ(onesComplementSum({p, n}), slowSum(p, n)) << "offset " << offset << ", length " << n;
      EXPECT_EQ(lwip_standard_chksum(p, static_cast<int>(n)), slowSum(p, n)) << "offset " << offset;
    }
  }
}

// A sum that is a multiple of 0xffff stays 0xffff, as lwIP's does; 0 means every byte was 0.
TEST(Checksum, KeepsLwipsTwoZeros) {
  const std::vector<uint8_t> zeros(1500, 0);
  const std::vector<uint8_t> ones(1500, 0xff);
  const std::vector<uint8_t> pair = {0x12, 0x34, 0xed, 0xcb};  // 0x1234 + 0xedcb = 0xffff
  EXPECT_EQ(onesComplementSum(zeros), 0);
  EXPECT_EQ(onesComplementSum(ones), 0xffff);
  EXPECT_EQ(onesComplementSum(pair), 0xffff);
  EXPECT_EQ(lwip_standard_chksum(zeros.data(), 0), 0);
  EXPECT_EQ(lwip_standard_chksum(zeros.data(), -1), 0);
}

// The example of RFC 1071: the bytes 00 01 f2 03 f4 f5 f6 f7 sum to ddf2 in network order.
TEST(Checksum, SumsTheRfcExample) {
  const std::vector<uint8_t> bytes = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  uint8_t sum[2];
  const uint16_t native = onesComplementSum(bytes);
  std::memcpy(sum, &native, sizeof sum);
  EXPECT_EQ(sum[0], 0xdd);
  EXPECT_EQ(sum[1], 0xf2);
}

}  // namespace
}  // namespace lumaq::netstack
