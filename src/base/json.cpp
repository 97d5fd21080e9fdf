/*
 * Parses and writes JSON text, and fills C++ variables from the members of an object. Each field()
 * overload pairs a member name with a closure that checks the JSON type and stores the value;
 * readObject() hands each non-null member to the first field with a matching name. The closures
 * keep a reference to the variable and a view of the name, so both must outlive the Field.
 */
#include "base/json.h"

#include "base/http_text.h"

namespace lumaq::json {
namespace {

Error syntaxError(const boost::system::error_code& ec) { return Error("json: " + ec.message()); }

Error typeError(std::string_view name, std::string_view want) {
  return Error(fmt::format("json: member \"{}\" is not {}", name, want));
}

}  // namespace

Result<Value> parseWhole(std::string_view text) {
  boost::system::error_code ec;
  Value v = boost::json::parse(text, ec);
  if (ec) return fail(syntaxError(ec));
  return v;
}

// Takes the first complete value and ignores what follows it, where parseWhole() would refuse the
// text: "{} x" gives the empty object.
Result<Value> parseFirst(std::string_view text) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (ec) return fail(syntaxError(ec));
  if (!p.done()) {
    // A number at the very end is complete only once the input ends.
    p.finish(ec);
    if (ec || !p.done()) return fail("json: unexpected end of input");
  }
  return p.release();
}

std::string write(const Value& v) { return boost::json::serialize(v); }

// A null value or member leaves the variables as they were, and a member without a field is
// skipped. Members that differ only in letter case reach the same field, and the later one stands.
// On an error, the fields read before it keep their new values.
Status readObject(const Value& v, std::initializer_list<Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail("json: not an object");
  for (const auto& member : v.as_object()) {
    if (member.value().is_null()) continue;
    for (const Field& f : fields) {
      if (!equalsIgnoringCase(member.key(), f.name)) continue;
      if (auto s = f.read(member.value()); !s) return s;
      break;
    }
  }
  return {};
}

Field field(std::string_view name, std::string& out) {
  return Field{name, [&out, name](const Value& v) -> Status {
                 if (!v.is_string()) return fail(typeError(name, "a string"));
                 out = std::string(v.as_string());
                 return {};
               }};
}

Field field(std::string_view name, SecretText& out) {
  return Field{name, [&out, name](const Value& v) -> Status {
                 if (!v.is_string()) return fail(typeError(name, "a string"));
                 out = SecretText(std::string(v.as_string()));
                 return {};
               }};
}

Field field(std::string_view name, int64_t& out) {
  return Field{name, [&out, name](const Value& v) -> Status {
                 if (v.is_int64()) {
                   out = v.as_int64();
                   return {};
                 }
                 // The parser yields an unsigned value only above the signed maximum, so
                 // 9223372036854775808 is out of range here, while 1.5 is a double and no integer
                 // at all.
                 if (v.is_uint64()) return fail(typeError(name, "an integer in range"));
                 return fail(typeError(name, "an integer"));
               }};
}

Field field(std::string_view name, bool& out) {
  return Field{name, [&out, name](const Value& v) -> Status {
                 if (!v.is_bool()) return fail(typeError(name, "a boolean"));
                 out = v.as_bool();
                 return {};
               }};
}

Field field(std::string_view name, InnerAddr& out) {
  return Field{name, [&out, name](const Value& v) -> Status {
                 if (!v.is_string()) return fail(typeError(name, "a string"));
                 std::string_view text = v.as_string();
                 // jsonText() writes an unset address as the empty string, so reading it back
                 // gives an unset address and not an error.
                 if (text.empty()) {
                   out = InnerAddr();
                   return {};
                 }
                 auto a = InnerAddr::parse(text);
                 if (!a) return failf("json: member \"{}\": \"{}\" is not an IP address", name, text);
                 out = *a;
                 return {};
               }};
}

}  // namespace lumaq::json
