// Retrying a system call that a signal interrupted: the one place the code
// says how (any thread).
#pragma once

#include <cerrno>

namespace kvmd {

// Calls `call` (a system call returning a negative value and setting errno on
// failure) again for as long as it fails with EINTR; its last result, with
// errno as that call left it.
template <class Call>
[[nodiscard]] auto retryInterrupted(Call call) {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

}  // namespace kvmd
