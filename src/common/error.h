// Errors are values: every fallible operation returns Result<T> or Status.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quillmark {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // A message for the user that wraps another ends in "：" and the wrapped text.
  static Error Wrap(std::string_view prefix, const Error& inner) {
    std::string m(prefix);
    m += "：";
    m += inner.message_;
    return Error(std::move(m));
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline Status Ok() { return {}; }

}  // namespace quillmark
