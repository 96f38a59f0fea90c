// Errors travel as values: every fallible operation returns Result<T>.
// An error's message reads "context: cause"; the wrapped cause stays reachable.
// An error also says what kind of failure it is, so that code decides by its
// kind and never by reading its message.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kvmd {

// What went wrong, as far as a caller may act on it. The message says the
// rest; a wrapping error keeps its cause's kind.
enum class ErrorKind {
  kOther,        // nothing a caller tells apart
  kNotFound,     // the program is not on the search path, or not at its path
  kNotStarted,   // the program was found but could not be started
  kExitStatus,   // the program ended with a non-zero exit status
  kSignal,       // the program was ended by a signal we did not send
  kTimeLimit,    // our own time limit ended the run: it gave no answer
  kOutputLimit,  // the program printed more than the run may
  kStopped,      // the run's reader had what it needed and ended it
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  // The full text, as log lines print it through %v.
  [[nodiscard]] const std::string& message() const { return message_; }
  // The wrapped inner error, or nullptr.
  [[nodiscard]] const Error* cause() const { return cause_.get(); }

  friend Error wrapError(std::string_view context, Error cause);

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// "context: <cause's message>", of the cause's kind, keeping the cause
// reachable.
[[nodiscard]] Error wrapError(std::string_view context, Error cause);

template <class T>
using Result = std::expected<T, Error>;

// Success or an error, for operations that yield no value.
using Status = std::expected<void, Error>;

}  // namespace kvmd
