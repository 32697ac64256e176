// JSON objects held as ordered lists of members whose values stay raw text, for
// editing other programs' files without disturbing what Quillmark does not own:
// order, duplicate keys, number literals and escapes all survive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmark {

struct Member {
  std::string key;  // unescaped
  std::string raw;  // the value's JSON text as it stood; empty is written as null
};

class OrderedObject {
 public:
  OrderedObject() = default;
  explicit OrderedObject(std::vector<Member> members) : members_(std::move(members)) {}

  // The first member with the key.
  bool Get(std::string_view key, std::string* raw) const;
  // Replaces the first member with the key in place, or appends one.
  void Set(std::string_view key, std::string raw);
  // Removes every member with the key.
  void Delete(std::string_view key);
  size_t Len() const { return members_.size(); }
  std::vector<std::string> Keys() const;
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Compact: keys encoded, raw values as they are.
  std::string MarshalJSON() const;

 private:
  std::vector<Member> members_;
};

Result<OrderedObject> DecodeOrderedObject(std::string_view text);

// The first member's value as an object; missing or null gives an empty object.
Result<OrderedObject> ChildObject(const OrderedObject& object, std::string_view key);
void SetChildObject(OrderedObject& object, std::string_view key, const OrderedObject& child);

// Checks that text is one JSON value (surrounding white space allowed).
Status ValidateJSON(std::string_view text);

// Valid JSON text without insignificant white space, with <, >, &, U+2028 and U+2029
// inside strings escaped; everything else (literals, escapes) kept as written.
std::string CompactJSON(std::string_view valid_json);
// The same, indented: one member or element per line, two spaces per level, "{}" and
// "[]" for empty ones, no trailing line break.
std::string IndentJSON(std::string_view valid_json);

// The kind of a JSON value by its first character, as a word for messages.
std::string JsonKindOf(std::string_view text);

}  // namespace quillmark
