#include "kvm-daemon/kvm/collector_pace.h"

#include <algorithm>

namespace kvmd {

CollectorPace::Clock::time_point CollectorPace::nextStart(
    Clock::time_point start, Clock::time_point end, std::optional<Clock::time_point> lastTaken) {
  const std::chrono::nanoseconds duration = std::max(end - start, std::chrono::nanoseconds{0});
  const std::chrono::nanoseconds expected = std::max(duration, lastDuration_);
  lastDuration_ = duration;
  const Clock::time_point earliest = end + kCollectorPause;
  if (!lastTaken || interval_ <= std::chrono::nanoseconds{0} ||
      interval_ <= expected + kCollectorPause) {
    return earliest;
  }
  // The first heartbeat foreseen after this cycle ended takes its inventory;
  // the next cycle ends before the one after.
  Clock::time_point next = *lastTaken + interval_;
  if (next <= end) next += ((end - next) / interval_ + 1) * interval_;
  const Clock::time_point target = next + interval_;
  const std::chrono::nanoseconds ahead = expected + expected / 2 + std::chrono::milliseconds(500);
  return std::max(earliest, target - ahead);
}

}  // namespace kvmd
