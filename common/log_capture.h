// Tests' view of the log: while a capture is alive, log lines are recorded
// instead of reaching standard error. Any thread; only tests include it.
#pragma once

#include <string>
#include <vector>

namespace kvmd {

// While alive, messages are recorded here (escaped, without the
// time prefix and the trailing line break) instead of reaching standard error.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const;
};

}  // namespace kvmd
