#pragma once
// The system's JSON rules in one place. Writing: compact, members in the
// order they are added (build a boost::json::object in declared order and
// serialize it). Reading: one object; member names matched without regard to
// letter case; unknown members ignored; an absent member or a null value
// leaves the field as it was (empty); a value of the wrong type is an error.
// Every record is read through readObject; no record parses JSON by hand.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"
#include "base/inner_addr.h"
#include "base/secret_text.h"

namespace lumaq::json {

using Value = boost::json::value;

// Exactly one JSON value, white space around it allowed.
Result<Value> parseWhole(std::string_view text);
// The first JSON value of the text; whatever follows it is not looked at.
// Fails when the text does not begin with a value or the value does not end
// within the text.
Result<Value> parseFirst(std::string_view text);

// Compact JSON text of a value.
std::string write(const Value& v);

struct Field {
  std::string_view name;
  std::function<Status(const Value&)> read;  // called for non-null values only
};

// Reads an object member by member; null reads as an empty object. Members
// are visited in the order they appear, so of two that match one field the
// later one wins.
Status readObject(const Value& v, std::initializer_list<Field> fields);

Field field(std::string_view name, std::string& out);
Field field(std::string_view name, SecretText& out);
Field field(std::string_view name, int64_t& out);  // a JSON integer only (1.0 and "1" are errors)
Field field(std::string_view name, bool& out);
// A string holding an IP address; "" means unset; any other non-address text is an error.
Field field(std::string_view name, InnerAddr& out);

// An array of records, each read by readElem; a non-array is an error.
template <class T>
Field field(std::string_view name, std::vector<T>& out, Status (*readElem)(const Value&, T&)) {
  return Field{name, [&out, readElem, name](const Value& v) -> Status {
                 if (!v.is_array()) return failf("json: member \"{}\" is not an array", name);
                 std::vector<T> items;
                 for (const Value& e : v.as_array()) {
                   T item{};
                   if (!e.is_null()) {
                     if (auto s = readElem(e, item); !s) return s;
                   }
                   items.push_back(std::move(item));
                 }
                 out = std::move(items);
                 return {};
               }};
}

// An optional nested record, present once the member is non-null.
template <class T>
Field field(std::string_view name, std::optional<T>& out, Status (*readRec)(const Value&, T&)) {
  return Field{name, [&out, readRec](const Value& v) -> Status {
                 T rec{};
                 if (auto s = readRec(v, rec); !s) return s;
                 out = std::move(rec);
                 return {};
               }};
}

}  // namespace lumaq::json
