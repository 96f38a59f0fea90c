// When a bounded run's time is up, and how long a poll may wait for it.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

namespace kvmd {

using SteadyClock = std::chrono::steady_clock;

// When a bounded run's time is up: a fixed point for run(), renewed by each
// progress step of a streamed run.
struct Deadline {
  bool bounded = false;
  std::chrono::nanoseconds limit{};
  SteadyClock::time_point at = SteadyClock::time_point::max();

  explicit Deadline(const std::optional<std::chrono::nanoseconds>& timeLimit) {
    if (!timeLimit) return;
    bounded = true;
    // A century stands in for any longer limit, keeping the deadline in range.
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
    limit = std::min(*timeLimit, kLongest);
    renew();
  }
  void renew() {
    if (bounded) at = SteadyClock::now() + limit;
  }
};

// What poll() takes to wake at the deadline: 0 once it has passed.
inline int pollTimeoutMs(SteadyClock::time_point deadline) {
  auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  // Rounded up, so the wake-up never comes before the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace kvmd
