// The part of simdjson's DOM interface this project uses, over nlohmann's SAX parser, for
// the Windows build: Debian has no mingw build of simdjson. As in simdjson, an object keeps
// every member in document order, duplicates included (a member of the wrong type must
// still be seen when a later one of the same name follows), nesting beyond the parser's
// depth is refused, and so are invalid UTF-8 and lone surrogate escapes. Unlike simdjson,
// integers beyond 64 bits are accepted (as numbers, which nothing here reads). The tree is
// one flat vector of nodes, so that neither building nor freeing it recurses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace simdjson {

enum error_code {
  SUCCESS = 0,
  CAPACITY,
  MEMALLOC,
  TAPE_ERROR,
  DEPTH_ERROR,
  INCORRECT_TYPE,
  NO_SUCH_FIELD,
  UNINITIALIZED,
};

constexpr size_t SIMDJSON_PADDING = 64;

// A copy of a text with padding after it, as simdjson's parser wants.
class padded_string {
 public:
  padded_string() = default;
  explicit padded_string(std::string_view s) : s_(s) {}
  explicit padded_string(const std::string& s) : s_(s) {}
  explicit padded_string(std::string&& s) : s_(std::move(s)) {}
  const char* data() const { return s_.data(); }
  size_t size() const { return s_.size(); }
  operator std::string_view() const { return s_; }

 private:
  std::string s_;
};

template <class T>
class simdjson_result {
 public:
  simdjson_result(T value) : value_(std::move(value)) {}
  simdjson_result(error_code error) : error_(error) {}
  error_code get(T& out) const {
    if (error_ == SUCCESS) out = value_;
    return error_;
  }
  error_code error() const { return error_; }

  // Chained look-ups on an element, as simdjson offers them.
  simdjson_result operator[](std::string_view key) const;
  simdjson_result<std::string_view> get_string() const;

 private:
  T value_{};
  error_code error_ = SUCCESS;
};

namespace dom {

namespace internal {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Node {
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;               // a string's value
  std::vector<size_t> children;   // an array's elements; an object's values
  std::vector<std::string> keys;  // an object's member names, beside children
};

using Tape = std::vector<Node>;

}  // namespace internal

class element;
class array;
class object;

struct key_value_pair;

class element {
 public:
  element() = default;

  bool is_null() const { return node() == nullptr || node()->kind == internal::Kind::kNull; }
  bool is_array() const { return node() != nullptr && node()->kind == internal::Kind::kArray; }
  bool is_object() const { return node() != nullptr && node()->kind == internal::Kind::kObject; }
  bool is_string() const { return node() != nullptr && node()->kind == internal::Kind::kString; }

  simdjson_result<std::string_view> get_string() const {
    if (!is_string()) return INCORRECT_TYPE;
    return std::string_view(node()->text);
  }
  simdjson_result<bool> get_bool() const {
    if (node() == nullptr || node()->kind != internal::Kind::kBool) return INCORRECT_TYPE;
    return node()->boolean;
  }
  inline simdjson_result<object> get_object() const;
  inline simdjson_result<array> get_array() const;

  // The first member of that exact name.
  simdjson_result<element> operator[](std::string_view key) const {
    if (!is_object()) return INCORRECT_TYPE;
    const internal::Node& n = *node();
    for (size_t i = 0; i < n.keys.size(); ++i) {
      if (n.keys[i] == key) return element(tape_, n.children[i]);
    }
    return NO_SUCH_FIELD;
  }

 private:
  friend class array;
  friend class object;
  friend class parser;
  element(const internal::Tape* tape, size_t index) : tape_(tape), index_(index) {}
  const internal::Node* node() const { return tape_ ? &(*tape_)[index_] : nullptr; }

  const internal::Tape* tape_ = nullptr;
  size_t index_ = 0;
};

struct key_value_pair {
  std::string_view key;
  element value;
};

class array {
 public:
  class iterator {
   public:
    element operator*() const { return element(tape_, (*tape_)[index_].children[i_]); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    friend class array;
    iterator(const internal::Tape* tape, size_t index, size_t i)
        : tape_(tape), index_(index), i_(i) {}
    const internal::Tape* tape_;
    size_t index_;
    size_t i_;
  };

  array() = default;
  iterator begin() const { return iterator(tape_, index_, 0); }
  iterator end() const {
    return iterator(tape_, index_, tape_ ? (*tape_)[index_].children.size() : 0);
  }
  size_t size() const { return tape_ ? (*tape_)[index_].children.size() : 0; }

 private:
  friend class element;
  array(const internal::Tape* tape, size_t index) : tape_(tape), index_(index) {}
  const internal::Tape* tape_ = nullptr;
  size_t index_ = 0;
};

class object {
 public:
  class iterator {
   public:
    key_value_pair operator*() const {
      const internal::Node& n = (*tape_)[index_];
      return {n.keys[i_], element(tape_, n.children[i_])};
    }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    friend class object;
    iterator(const internal::Tape* tape, size_t index, size_t i)
        : tape_(tape), index_(index), i_(i) {}
    const internal::Tape* tape_;
    size_t index_;
    size_t i_;
  };

  object() = default;
  iterator begin() const { return iterator(tape_, index_, 0); }
  iterator end() const { return iterator(tape_, index_, tape_ ? (*tape_)[index_].keys.size() : 0); }
  size_t size() const { return tape_ ? (*tape_)[index_].keys.size() : 0; }

 private:
  friend class element;
  object(const internal::Tape* tape, size_t index) : tape_(tape), index_(index) {}
  const internal::Tape* tape_ = nullptr;
  size_t index_ = 0;
};

inline simdjson_result<object> element::get_object() const {
  if (!is_object()) return INCORRECT_TYPE;
  return object(tape_, index_);
}

inline simdjson_result<array> element::get_array() const {
  if (!is_array()) return INCORRECT_TYPE;
  return array(tape_, index_);
}

// Parses one document at a time; what it returns stays valid until the next parse.
class parser {
 public:
  static constexpr size_t kDefaultMaxDepth = 1024;

  parser() = default;
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  error_code allocate(size_t capacity, size_t max_depth = kDefaultMaxDepth) {
    tape_.reserve(capacity / 8);
    max_depth_ = max_depth;
    return SUCCESS;
  }

  simdjson_result<element> parse(const char* buf, size_t len, bool realloc_if_needed = true) {
    tape_.clear();
    Builder b{tape_, max_depth_};
    const bool ok =
        nlohmann::json::sax_parse(buf, buf + len, &b, nlohmann::json::input_format_t::json, true);
    if (!ok || tape_.empty()) {
      tape_.clear();
      return b.too_deep ? DEPTH_ERROR : TAPE_ERROR;
    }
    return element(&tape_, 0);
  }
  simdjson_result<element> parse(const padded_string& s) { return parse(s.data(), s.size()); }
  simdjson_result<element> parse(std::string_view s) { return parse(s.data(), s.size()); }

 private:
  // Appends each value to the tape, under the container being filled.
  struct Builder {
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    internal::Tape& tape;
    size_t max_depth;
    std::vector<size_t> open;  // containers being filled, innermost last
    std::string pending_key;   // the member name the next value belongs to
    bool too_deep = false;

    size_t Add(internal::Kind kind) {
      const size_t index = tape.size();
      tape.emplace_back().kind = kind;
      if (!open.empty()) {
        internal::Node& parent = tape[open.back()];
        parent.children.push_back(index);
        if (parent.kind == internal::Kind::kObject) parent.keys.push_back(std::move(pending_key));
      }
      return index;
    }
    bool Open(internal::Kind kind) {
      if (open.size() >= max_depth) {
        too_deep = true;
        return false;
      }
      open.push_back(Add(kind));
      return true;
    }

    bool null() { return Add(internal::Kind::kNull), true; }
    bool boolean(bool v) {
      tape[Add(internal::Kind::kBool)].boolean = v;
      return true;
    }
    bool number_integer(number_integer_t) { return Add(internal::Kind::kNumber), true; }
    bool number_unsigned(number_unsigned_t) { return Add(internal::Kind::kNumber), true; }
    bool number_float(number_float_t, const string_t&) {
      return Add(internal::Kind::kNumber), true;
    }
    bool string(string_t& v) {
      tape[Add(internal::Kind::kString)].text = std::move(v);
      return true;
    }
    bool binary(binary_t&) { return false; }
    bool start_object(size_t) { return Open(internal::Kind::kObject); }
    bool key(string_t& k) {
      pending_key = std::move(k);
      return true;
    }
    bool end_object() {
      open.pop_back();
      return true;
    }
    bool start_array(size_t) { return Open(internal::Kind::kArray); }
    bool end_array() {
      open.pop_back();
      return true;
    }
    bool parse_error(size_t, const std::string&, const nlohmann::json::exception&) { return false; }
  };

  internal::Tape tape_;
  size_t max_depth_ = kDefaultMaxDepth;
};

}  // namespace dom

template <class T>
simdjson_result<T> simdjson_result<T>::operator[](std::string_view key) const {
  if (error_ != SUCCESS) return error_;
  return value_[key];
}

template <class T>
simdjson_result<std::string_view> simdjson_result<T>::get_string() const {
  if (error_ != SUCCESS) return error_;
  return value_.get_string();
}

}  // namespace simdjson
