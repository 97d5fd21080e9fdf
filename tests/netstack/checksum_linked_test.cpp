#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

extern "C" uint16_t lwip_standard_chksum(const void* data, int len);

namespace lumaq::netstack {
namespace {

// The distribution's lwIP calls whatever the process's first definition of the routine is: ours.
TEST(Checksum, TakesTheSharedLwipsPlace) {
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "lwip_standard_chksum"), reinterpret_cast<void*>(&lwip_standard_chksum));
}

}  // namespace
}  // namespace lumaq::netstack
