// The heartbeat ticker: fires every period counted from its creation, holds at
// most one tick the loop has not taken yet and drops the ones that fall due
// meanwhile, so a slow heartbeat is followed at once by the next and the
// schedule never shifts. MAIN THREAD only.
#pragma once

#include <chrono>
#include <functional>

namespace kvmd {

class Ticker {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using Now = std::function<SteadyClock::time_point()>;
  using SleepUntil = std::function<void(SteadyClock::time_point)>;

  // The schedule starts now. The period must be positive. Tests hand in a
  // clock and a sleep of their own.
  explicit Ticker(std::chrono::nanoseconds period, Now now = &SteadyClock::now,
                  SleepUntil sleepUntil = &sleepUntilReal);

  // Blocks until a tick is due and takes it; returns when it fell due.
  SteadyClock::time_point wait();

  static void sleepUntilReal(SteadyClock::time_point t);

 private:
  // The first tick after `t`, saturating at the clock's end.
  SteadyClock::time_point tickAfter(SteadyClock::time_point t) const;

  std::chrono::nanoseconds period_;
  Now now_;
  SleepUntil sleepUntil_;
  SteadyClock::time_point start_;
  SteadyClock::time_point next_;  // the oldest tick not taken yet
};

}  // namespace kvmd
