// Errors are values: every fallible operation returns Result<T> or Status.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quillmark {

class Error {
 public:
  // kLater: refused for now, not for what was asked; the same request may work later (a
  // full queue). kNoSpace: the disk is full, also a kLater.
  enum class Kind { kDefault, kLater, kNoSpace };

  explicit Error(std::string message, Kind kind = Kind::kDefault)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  bool later() const { return kind_ != Kind::kDefault; }

  // A message for the user that wraps another ends in "：" and the wrapped text.
  static Error Wrap(std::string_view prefix, const Error& inner) {
    std::string m(prefix);
    m += "：";
    m += inner.message_;
    return Error(std::move(m), inner.kind_);
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  Kind kind_ = Kind::kDefault;
};

// std::expected that may not be dropped: ignoring one does not compile (the build turns
// the warning into an error). A deliberate "(void)" still works, and says so.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Expected(const std::expected<T, E>& e) : std::expected<T, E>(e) {}             // NOLINT
  Expected(std::expected<T, E>&& e) : std::expected<T, E>(std::move(e)) {}        // NOLINT

  // Exact, so that the standard's comparison with "any value" is not chosen for two of
  // these.
  friend bool operator==(const Expected& a, const Expected& b) {
    return static_cast<const std::expected<T, E>&>(a) == static_cast<const std::expected<T, E>&>(b);
  }
};

template <class T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> FailLater(std::string message) {
  return std::unexpected<Error>(Error(std::move(message), Error::Kind::kLater));
}

inline Status Ok() { return {}; }

}  // namespace quillmark
