/*
 * Pairs texts with the QR version each should take at error correction level M. The invitation
 * link's version is worked out from its length through byteModeVersion, while the other rows state
 * theirs outright. The digit, alphanumeric and plain byte rows come in twos, one filling version 1
 * and one a character longer.
 */
#pragma once
// The texts both QR tests encode: the geometry test everywhere, the decoding test where zbarimg runs.
#include <string>
#include <vector>

#include "invite/link.h"

namespace lumaq::invite::qrcases {

// Bytes a version holds in byte mode at level M (ISO/IEC 18004, table 7).
constexpr int kByteCapacityM[40] = {14,   26,   42,   62,   84,   106,  122,  152,  180,  213,  251,  287,  331,  362,
                                    412,  450,  504,  560,  624,  666,  711,  779,  857,  911,  997,  1059, 1125, 1190,
                                    1264, 1370, 1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331};

// Capacities ascend, so the first that fits belongs to the smallest version: 15 bytes passes over
// 14 and stops at 26, giving 2. Beyond 2331 bytes the result is 0, which is no version.
inline int byteModeVersion(size_t len) {
  for (int v = 1; v <= 40; ++v) {
    if (len <= static_cast<size_t>(kByteCapacityM[v - 1])) return v;
  }
  return 0;
}

inline Link sampleLink() {
  Link l{.Version = 1, .Key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", .IP = *InnerAddr::parse("10.8.0.7")};
  for (int i = 1; i <= 3; ++i) {
    std::string n = std::to_string(i);
    l.Nodes.push_back({"node" + n + ".example.net:51820",
                       "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=", *InnerAddr::parse("10.8.0." + n)});
  }
  return l;
}

struct QRCase {
  const char* name;
  std::string text;
  int version;
};

inline std::vector<QRCase> cases() {
  // Lower-case letters in the link rule out alphanumeric mode, hence the byte-mode table.
  const std::string link = String(sampleLink());
  return {
      {"invitation link", link, byteModeVersion(link.size())},
      {"34 digits fill version 1 in numeric mode", std::string(34, '7'), 1},
      {"35 digits", std::string(35, '7'), 2},
      {"20 alphanumerics fill version 1", "LUMAQ-CONTROL://INV/", 1},
      {"21 alphanumerics", "LUMAQ-CONTROL://INV/X", 2},
      {"14 bytes fill version 1", "lumaq-control:", 1},
      {"15 bytes", "lumaq-control:/", 2},
      {"bytes beyond ascii", "h\xc3\xa9llo w\xc3\xb6rld", 1},
      {"version 40 full", std::string(2331, 'a'), 40},
  };
}

}  // namespace lumaq::invite::qrcases
