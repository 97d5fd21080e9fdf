#pragma once
// The inner address: an IPv4 or IPv6 address, or unset (the zero value).
// Parsing is strict: dotted decimal without leading zeros, IPv6 with an
// optional zone; an IPv4-mapped IPv6 address stays IPv6.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaq {

class InnerAddr {
 public:
  enum class Kind { Unset, V4, V6 };

  InnerAddr() = default;
  static InnerAddr v4(std::array<uint8_t, 4> bytes);
  static InnerAddr v6(std::array<uint8_t, 16> bytes, std::string zone = {});

  // nullopt when the text is not an IP address (the empty text included).
  static std::optional<InnerAddr> parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool isSet() const { return kind_ != Kind::Unset; }
  bool is4() const { return kind_ == Kind::V4; }
  bool is6() const { return kind_ == Kind::V6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4In6() const;
  // The plain IPv4 address of an IPv4-mapped IPv6 address; itself otherwise.
  InnerAddr unmap() const;
  const std::string& zone() const { return zone_; }
  // Bytes in network order; 4 significant bytes for IPv4.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // The IPv4 address as a host-order integer (0 unless is4()).
  uint32_t v4Value() const;

  // True when this is an IPv4 address inside prefix/bits (prefix IPv4).
  bool inPrefix4(const InnerAddr& prefix, int bits) const;

  // Dotted decimal for IPv4, RFC 5952 for IPv6 (with "%zone"); "invalid IP" when unset.
  std::string str() const;
  // The JSON text form: str(), but the empty string when unset.
  std::string jsonText() const { return isSet() ? str() : std::string(); }

  friend bool operator==(const InnerAddr&, const InnerAddr&) = default;

 private:
  Kind kind_ = Kind::Unset;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

}  // namespace lumaq
