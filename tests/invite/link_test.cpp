#include "invite/link.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace lumaq::invite {
namespace {

constexpr std::string_view kPrefix = "lumaq-control://invite/";
constexpr char kNot[] = "not an invitation link";
constexpr char kDamaged[] = "the invitation link is damaged";
constexpr char kNewer[] = "this invitation needs a newer version of the app";
constexpr char kIncomplete[] = "the invitation link is incomplete";

InnerAddr ip(std::string_view text) { return InnerAddr::parse(text).value(); }

const Link& reference() {
  static const Link l{
      .Version = 1,
      .Key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",
      .IP = ip("10.8.0.7"),
      .Nodes = {{"node1.example.net:51820", "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=", ip("10.8.0.1")},
                {"[2001:db8::1]:51820", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=", ip("10.8.0.2")}},
  };
  return l;
}

constexpr char kKeyJson[] = R"("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=")";
constexpr char kNodesJson[] =
    R"([{"e":"node1.example.net:51820","k":"HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=","i":"10.8.0.1"},)"
    R"({"e":"[2001:db8::1]:51820","k":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=","i":"10.8.0.2"}])";
const std::string kReferenceJson =
    std::string(R"({"v":1,"k":)") + kKeyJson + R"(,"i":"10.8.0.7","n":)" + kNodesJson + "}";

std::string base64(std::string_view bytes, int variant) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.pop_back();
  return out;
}

std::string linkOf(std::string_view json, int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING) {
  return std::string(kPrefix) + base64(json, variant);
}

// The reference link with one member's JSON text replaced; "" leaves it out.
std::string withMember(std::string_view key, std::string_view value) {
  const std::pair<std::string_view, std::string_view> members[] = {
      {"v", "1"}, {"k", kKeyJson}, {"i", R"("10.8.0.7")"}, {"n", kNodesJson}};
  std::string json;
  for (auto [k, v] : members) {
    if (k == key) v = value;
    if (v.empty()) continue;
    json += json.empty() ? "{" : ",";
    json += "\"" + std::string(k) + "\":" + std::string(v);
  }
  return linkOf(json + "}");
}

// Puts the separator after every n bytes of the text.
std::string spread(std::string_view text, std::string_view sep, size_t n) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i % n == 0) out += sep;
    out += text[i];
  }
  return out + std::string(sep);
}

std::string afterPrefix(std::string_view text) { return std::string(text.substr(kPrefix.size())); }

TEST(InviteLink, JsonFormIsCompactInDeclaredOrder) {
  EXPECT_EQ(json::write(toJson(reference())), kReferenceJson);
  EXPECT_EQ(json::write(toJson(Node{})), R"({"e":"","k":"","i":""})");
}

TEST(InviteLink, StringIsPrefixAndUnpaddedUrlSafePayload) { EXPECT_EQ(String(reference()), linkOf(kReferenceJson)); }

struct ParseCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: parses to the reference link
};

TEST(InviteLink, Parse) {
  const std::string good = String(reference());
  const std::string payload = afterPrefix(good);
  // Alphabet-sensitive bytes: "???" encodes as "Pz8/" and ">>>" as "Pj4+".
  const std::string odd =
      std::string(R"({"v":1,"x":"???>>>","k":)") + kKeyJson + R"(,"i":"10.8.0.7","n":)" + kNodesJson + "}";
  const std::string oddStandard = linkOf(odd, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  ASSERT_NE(oddStandard.find('+'), std::string::npos);
  ASSERT_NE(oddStandard.substr(kPrefix.size()).find('/'), std::string::npos);
  std::string unpaddable = kReferenceJson;
  while (unpaddable.size() % 3 == 0) unpaddable += ' ';
  const std::string padded = linkOf(unpaddable, sodium_base64_VARIANT_URLSAFE);
  ASSERT_EQ(padded.back(), '=');

  const ParseCase cases[] = {
      {"as written", good, nullptr},
      {"ascii white space everywhere", spread(good, " \t\r\n\v\f", 3), nullptr},
      {"next line and no-break space inside the prefix", "lumaq\u0085-control:\u00a0//invite/" + payload, nullptr},
      {"other unicode spaces",
       "\u1680lumaq-\u2000control\u200a://\u2028invite\u2029/\u202f" + spread(payload, "\u205f\u3000", 7), nullptr},
      {"one trailing slash", good + "/", nullptr},
      {"trailing slash after white space", good + " /\n", nullptr},
      {"upper-case keys, unknown members",
       linkOf(std::string(R"({"V":1,"K":)") + kKeyJson + R"(,"x":{"y":[1]},"I":"10.8.0.7","N":[)" +
              R"({"E":"node1.example.net:51820","K":"HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=",)"
              R"("I":"10.8.0.1","z":2},)"
              R"({"e":"[2001:db8::1]:51820","k":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=","i":"10.8.0.2"}]})"),
       nullptr},
      {"odd bytes in the url-safe alphabet", linkOf(odd), nullptr},

      {"empty", "", kNot},
      {"upper-case scheme", "LUMAQ-CONTROL://invite/" + payload, kNot},
      {"upper-case host", "lumaq-control://INVITE/" + payload, kNot},
      {"shorter than the prefix", "lumaq-control://invite", kNot},
      {"shorter once white space is gone", " lumaq-control : // \n", kNot},
      {"zero-width space is not white space", "lumaq-control\u200b://invite/" + payload, kNot},
      {"single slash after the scheme", "lumaq-control:/invite/" + payload, kNot},

      {"prefix alone", std::string(kPrefix), kDamaged},
      {"prefix and slash", std::string(kPrefix) + "/", kDamaged},
      {"two trailing slashes", good + "//", kDamaged},
      {"standard alphabet", oddStandard, kDamaged},
      {"padding", padded, kDamaged},
      {"padding after a full group", good + "=", kDamaged},
      {"impossible length", std::string(kPrefix) + "bnVsb", kDamaged},
      {"non-zero unused bits", std::string(kPrefix) + "bnVsbB", kDamaged},
      {"query", good + "?x=1", kDamaged},
      {"not json", linkOf("hello"), kDamaged},
      {"json then more", linkOf(std::string(kReferenceJson) + "{}"), kDamaged},
      {"json array", linkOf("[1]"), kDamaged},
      {"v 1.0", withMember("v", "1.0"), kDamaged},
      {"v \"1\"", withMember("v", R"("1")"), kDamaged},
      {"v too large", withMember("v", "18446744073709551615"), kDamaged},
      {"i not an address", withMember("i", R"("256.1.1.1")"), kDamaged},
      {"i a number", withMember("i", "167772161"), kDamaged},
      {"n an object", withMember("n", "{}"), kDamaged},
      {"node i not an address", withMember("n", R"([{"i":"10.8.0"}])"), kDamaged},
      {"k a number", withMember("k", "5"), kDamaged},

      {"null", linkOf("null"), kNewer},
      {"v 2", withMember("v", "2"), kNewer},
      {"v 0", withMember("v", "0"), kNewer},
      {"v absent", withMember("v", ""), kNewer},
      {"v negative", withMember("v", "-1"), kNewer},
      {"v null", withMember("v", "null"), kNewer},
      {"version before completeness", linkOf(R"({"v":2})"), kNewer},

      {"i absent", withMember("i", ""), kIncomplete},
      {"i empty", withMember("i", R"("")"), kIncomplete},
      {"i IPv6", withMember("i", R"("2001:db8::7")"), kIncomplete},
      {"i IPv4-mapped", withMember("i", R"("::ffff:10.1.1.1")"), kIncomplete},
      {"k empty", withMember("k", R"("")"), kIncomplete},
      {"k absent", withMember("k", ""), kIncomplete},
      {"n empty", withMember("n", "[]"), kIncomplete},
      {"n absent", withMember("n", ""), kIncomplete},
      {"n null", withMember("n", "null"), kIncomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Parse(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(l.has_value()) << l.error().text();
      EXPECT_EQ(*l, reference());
    } else {
      ASSERT_FALSE(l.has_value());
      EXPECT_EQ(l.error().text(), c.error);
      EXPECT_EQ(l.error().cause(), nullptr);
    }
  }
}

TEST(InviteLink, ParseLeavesNodesUnchecked) {
  auto l = Parse(withMember("n", R"([{"e":"no port","k":"not a key"},null])"));
  ASSERT_TRUE(l.has_value()) << l.error().text();
  ASSERT_EQ(l->Nodes.size(), 2u);
  EXPECT_EQ(l->Nodes[0], (Node{"no port", "not a key", InnerAddr()}));
  EXPECT_EQ(l->Nodes[1], Node{});
}

TEST(InviteLink, RoundTrip) {
  Link unusual = reference();
  unusual.Key = "quote \" backslash \\ é \u2028 tab\t";
  unusual.Nodes[0].IP = InnerAddr();
  unusual.Nodes[1].IP = ip("fe80::1%eth0");
  unusual.Nodes.push_back(Node{});
  for (const Link& l : {reference(), unusual}) {
    auto back = Parse(String(l));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, l);
  }
}

}  // namespace
}  // namespace lumaq::invite
