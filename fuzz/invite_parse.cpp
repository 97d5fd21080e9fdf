// Parse either refuses a text or returns a complete link that writes back to
// a text parsing to the same link.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "invite/link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumaq::invite;
  auto l = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!l) return 0;
  if (l->Version != 1 || l->Key.empty() || !l->IP.is4() || l->Nodes.empty()) std::abort();
  auto again = Parse(String(*l));
  if (!again || *again != *l) std::abort();
  return 0;
}
