/*
 * Checks the rules for reading JSON into records and for writing it out. Parsing and reading are
 * separate steps: text first becomes a value, then a list of fields copies members into a struct
 * and refuses wrong types. The first table therefore holds only well-formed JSON, and the refusals
 * in it come from the reading step.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace lumaq::json {
namespace {

struct Rec {
  int64_t v = 0;
  std::string s;
  InnerAddr ip;
  bool flag = false;
};

// The address is read from the key "i", not from one named like its member.
Status readRec(const Value& val, Rec& r) {
  return readObject(val, {field("v", r.v), field("s", r.s), field("i", r.ip), field("flag", r.flag)});
}

// For rows with ok false the last three members are not looked at.
struct ReadCase {
  const char* json;
  bool ok;
  int64_t v;
  const char* s;
  const char* ip;  // printed
};

}  // namespace

TEST(Json, ReadingRules) {
  // Keys match in either case, unknown ones are passed over, null leaves the default, and the last
  // of two equal keys wins. Numbers must be written as integers, so even 1.0 is refused, and
  // 18446744073709551615 lies beyond the int64_t maximum of 9223372036854775807.
  const ReadCase cases[] = {
      {R"({"v":1,"s":"x","i":"10.0.0.1"})", true, 1, "x", "10.0.0.1"},
      {R"({"V":2,"S":"y","I":""})", true, 2, "y", "invalid IP"},
      {R"({"other":[1,2],"v":3})", true, 3, "", "invalid IP"},
      {R"({"v":null,"s":null,"i":null})", true, 0, "", "invalid IP"},
      {R"(null)", true, 0, "", "invalid IP"},
      {R"({"v":1,"v":5})", true, 5, "", "invalid IP"},
      {R"({"v":1.0})", false, 0, "", ""},
      {R"({"v":1.5})", false, 0, "", ""},
      {R"({"v":"1"})", false, 0, "", ""},
      {R"({"v":18446744073709551615})", false, 0, "", ""},
      {R"({"s":5})", false, 0, "", ""},
      {R"({"i":"256.1.1.1"})", false, 0, "", ""},
      {R"({"i":7})", false, 0, "", ""},
      {R"({"flag":"true"})", false, 0, "", ""},
      {R"([1])", false, 0, "", ""},
      {R"("text")", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = parseWhole(c.json);
    ASSERT_TRUE(v.has_value());
    Rec r;
    auto st = readRec(*v, r);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.v, c.v);
    EXPECT_EQ(r.s, c.s);
    EXPECT_EQ(r.ip.str(), c.ip);
  }
}

TEST(Json, ArraysOfRecords) {
  std::vector<Rec> items;
  auto readList = [&](std::string_view text) {
    // Emptied first, so that the size checked below counts one reading only.
    items.clear();
    return readObject(*parseWhole(text), {field("n", items, &readRec)});
  };
  ASSERT_TRUE(readList(R"({"n":[{"v":1},{"V":2}]})"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].v, 2);
  EXPECT_FALSE(readList(R"({"n":{"v":1}})"));
  EXPECT_FALSE(readList(R"({"n":[{"v":"1"}]})"));
}

TEST(Json, WholeAndFirstValue) {
  EXPECT_TRUE(parseWhole(" {\"a\":1} \n"));
  // A second value after the first is refused here, whereas parseFirst below ignores what follows
  // a complete value.
  EXPECT_FALSE(parseWhole("{\"a\":1} {}"));
  EXPECT_FALSE(parseWhole(""));
  EXPECT_FALSE(parseWhole("{\"a\":"));
  auto first = parseFirst("{\"link\":\"x\"} trailing garbage");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->as_object().at("link").as_string(), "x");
  EXPECT_FALSE(parseFirst("{\"link\":\"unterminated"));
  EXPECT_FALSE(parseFirst("garbage"));
  EXPECT_FALSE(parseFirst(""));
  // More digits could have followed, so the end of the input has to complete the number.
  EXPECT_TRUE(parseFirst("12"));
}

TEST(Json, WritesCompactInDeclaredOrder) {
  boost::json::object o;
  o["z"] = 1;
  o["a"] = "x";
  o["m"] = boost::json::array{true, nullptr};
  // The keys come out as they were inserted, z before a, not sorted.
  EXPECT_EQ(write(o), R"({"z":1,"a":"x","m":[true,null]})");
}

}  // namespace lumaq::json
