#include "kvm-daemon/main/ticker.h"

#include <thread>

namespace kvmd {

Ticker::Ticker(std::chrono::nanoseconds period, Now now, SleepUntil sleepUntil)
    : period_(period), now_(std::move(now)), sleepUntil_(std::move(sleepUntil)) {
  start_ = now_();
  next_ = tickAfter(start_);
}

Ticker::SteadyClock::time_point Ticker::tickAfter(SteadyClock::time_point t) const {
  using Rep = SteadyClock::duration::rep;
  Rep elapsed = (t - start_).count();
  Rep p = std::chrono::duration_cast<SteadyClock::duration>(period_).count();
  Rep ticks = elapsed / p + 1;
  Rep maxRep = SteadyClock::time_point::max().time_since_epoch().count();
  Rep base = start_.time_since_epoch().count();
  // Interval near the int64 limit: a tick that lies beyond the clock's range
  // never falls due.
  if (ticks > (maxRep - base) / p) return SteadyClock::time_point::max();
  return start_ + SteadyClock::duration(ticks * p);
}

Ticker::SteadyClock::time_point Ticker::wait() {
  for (;;) {
    SteadyClock::time_point now = now_();
    if (now >= next_) {
      // The waiting tick is taken; those that fell due while it waited are
      // lost, and the next one keeps the original schedule.
      SteadyClock::time_point due = next_;
      next_ = tickAfter(now);
      return due;
    }
    sleepUntil_(next_);
  }
}

void Ticker::sleepUntilReal(SteadyClock::time_point t) {
  // Sleeps in bounded steps so a far-off tick cannot overflow the sleep.
  constexpr auto kStep = std::chrono::hours(24);
  SteadyClock::time_point now = SteadyClock::now();
  if (t - now > kStep) t = now + kStep;
  std::this_thread::sleep_until(t);
}

}  // namespace kvmd
