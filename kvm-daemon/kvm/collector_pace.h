// When the collector's next cycle starts: paced to the heartbeats that carry
// its inventories. Pure arithmetic on instants the collector thread gives it.
#pragma once

#include <chrono>
#include <optional>

namespace kvmd {

// The pause after a cycle when nothing better is known, and the shortest one
// ever: the collector never cycles more often than a cycle and this.
inline constexpr std::chrono::seconds kCollectorPause{2};

// A heartbeat carries whatever inventory the slot holds when it takes it, so
// a cycle whose inventory the next cycle replaces before any heartbeat took
// it was work for nobody, and an inventory stored long before it is taken is
// older than it needs to be. The collector therefore times each cycle to end
// shortly before a heartbeat takes the slot: the heartbeats take it one
// interval apart, so the next one is foreseen from the last one seen. A cycle
// is expected to last as long as the longer of the last two, and to end half
// of that plus half a second ahead of its heartbeat (a busy host's cycles
// vary: one that ends after its heartbeat leaves it an inventory one interval
// older).
//
// Rules, in this order:
//   - never sooner than kCollectorPause after the last cycle ended (the pace
//     of a collector that knows nothing of the heartbeats);
//   - with no heartbeat seen yet, or heartbeats due more often than a cycle
//     and its pause, just that: every inventory is taken anyway;
//   - otherwise the cycle after this one ends before the heartbeat after the
//     next one: the inventory just stored is left for the next heartbeat,
//     and one cycle per interval is done, each one's inventory taken once.
class CollectorPace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CollectorPace(std::chrono::nanoseconds heartbeatInterval)
      : interval_(heartbeatInterval) {}

  // When the next cycle starts, for a cycle that ran from `start` to `end`,
  // the last heartbeat having taken the slot at `lastTaken` (none yet: not
  // set). Remembers the cycle's duration.
  [[nodiscard]] Clock::time_point nextStart(Clock::time_point start, Clock::time_point end,
                                            std::optional<Clock::time_point> lastTaken);

 private:
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds lastDuration_{0};
};

}  // namespace kvmd
