// How long poll() may wait when it must wake at a deadline: the runner's wait
// for output and the wait for a killed child to end take their timeouts here.
#pragma once

#include <chrono>
#include <climits>

namespace kvmd {

// Milliseconds until `deadline`, rounded up so the wake-up never comes before
// it; 0 once it has passed.
[[nodiscard]] inline int pollTimeoutMs(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace kvmd
