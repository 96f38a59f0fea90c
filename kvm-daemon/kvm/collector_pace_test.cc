#include "kvm-daemon/kvm/collector_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace kvmd {
namespace {

using namespace std::chrono_literals;
using Clock = CollectorPace::Clock;

Clock::time_point at(std::chrono::milliseconds ms) { return Clock::time_point(ms); }

// Each case: the heartbeat interval, the cycle before (its duration), this
// cycle, the last heartbeat seen taking the slot, and when the next cycle
// starts (all in ms on a clock of the test's own).
TEST(CollectorPaceTest, EndsEachCycleShortlyBeforeTheHeartbeatAfterTheNext) {
  struct Case {
    std::string what;
    std::chrono::milliseconds interval, before, start, end;
    std::optional<std::chrono::milliseconds> taken;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {"no heartbeat seen yet: 2 s after the cycle", 5000ms, 0ms, 10000ms, 10500ms, std::nullopt,
       12500ms},
      {"no interval known", 0ms, 0ms, 10000ms, 10500ms, 9000ms, 12500ms},
      {"heartbeats more often than a cycle and its pause", 2000ms, 0ms, 10000ms, 10500ms, 9000ms,
       12500ms},
      // Taken at 10 s: the heartbeat at 15 s takes this inventory, the next
      // cycle (0.7 s expected, 0.85 s of margin) ends before the one at 20 s.
      {"steady", 5000ms, 0ms, 13800ms, 14500ms, 10000ms, 18450ms},
      {"the longer of the last two cycles is expected", 5000ms, 1500ms, 13800ms, 14500ms, 10000ms,
       17250ms},
      {"heartbeats late: foreseen from the last one seen", 5000ms, 0ms, 11800ms, 12500ms, 0ms,
       18450ms},
      {"never sooner than 2 s after a cycle", 5000ms, 0ms, 7500ms, 10000ms, 5100ms, 12000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CollectorPace pace(c.interval);
    if (c.before > 0ms) (void)pace.nextStart(at(0ms), at(c.before), std::nullopt);
    const auto taken = c.taken ? std::optional(at(*c.taken)) : std::nullopt;
    EXPECT_EQ(pace.nextStart(at(c.start), at(c.end), taken), at(c.want));
  }
}

}  // namespace
}  // namespace kvmd
