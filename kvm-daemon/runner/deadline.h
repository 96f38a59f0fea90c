// When a bounded run's time is up, and how long a poll may wait for it.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/go_format.h"

namespace kvmd {

using SteadyClock = std::chrono::steady_clock;

// When a bounded run's time is up: a fixed point for run(); for a streamed
// run or an exchange with a kept program, renewed by each progress step, yet
// never past the end of its overall limit, which nothing renews.
struct Deadline {
  bool bounded = false;
  SteadyClock::time_point at = SteadyClock::time_point::max();

  explicit Deadline(const std::optional<std::chrono::nanoseconds>& timeLimit,
                    const std::optional<std::chrono::nanoseconds>& overallLimit = std::nullopt) {
    if (overallLimit) {
      overall_ = capped(*overallLimit);
      overallAt_ = SteadyClock::now() + *overall_;
      bounded = true;
      at = overallAt_;
    }
    if (timeLimit) {
      limit_ = capped(*timeLimit);
      bounded = true;
      renew();
    }
  }

  void renew() {
    if (limit_) at = std::min(SteadyClock::now() + *limit_, overallAt_);
  }

  // How a run the deadline ended fails: "killed after exceeding the time
  // limit of 1m0s", or "... the overall time limit of 10m0s" when that one
  // came first.
  [[nodiscard]] std::string passedMessage() const {
    if (overall_ && at == overallAt_) {
      return "killed after exceeding the overall time limit of " + formatDuration(*overall_);
    }
    return "killed after exceeding the time limit of " + formatDuration(limit_.value_or(*overall_));
  }
  // That message as the error of a run our own limit ended.
  [[nodiscard]] Error passedError() const { return Error(ErrorKind::kTimeLimit, passedMessage()); }

 private:
  // A century stands in for any longer limit, keeping the deadline in range.
  static std::chrono::nanoseconds capped(std::chrono::nanoseconds limit) {
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
    return std::min(limit, kLongest);
  }

  std::optional<std::chrono::nanoseconds> limit_;
  std::optional<std::chrono::nanoseconds> overall_;
  SteadyClock::time_point overallAt_ = SteadyClock::time_point::max();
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
