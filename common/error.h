// Errors travel as values: every fallible operation returns Result<T>.
// An error's message reads "context: cause"; the wrapped cause stays reachable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kvmd {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The full text, as log lines print it through %v.
  const std::string& message() const { return message_; }
  // The wrapped inner error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  friend Error wrapError(std::string_view context, Error cause);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// "context: <cause's message>", keeping the cause reachable.
[[nodiscard]] Error wrapError(std::string_view context, Error cause);

template <class T>
using Result = std::expected<T, Error>;

// Success or an error, for operations that yield no value.
using Status = std::expected<void, Error>;

}  // namespace kvmd
