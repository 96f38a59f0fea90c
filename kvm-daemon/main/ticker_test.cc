#include "kvm-daemon/main/ticker.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvmd {
namespace {

using namespace std::chrono_literals;
using TimePoint = Ticker::SteadyClock::time_point;

// A clock that moves only when the ticker sleeps or a heartbeat "takes time".
struct FakeClock {
  TimePoint now = TimePoint(1000h);
  std::vector<TimePoint> sleeps;

  Ticker make(std::chrono::nanoseconds period) {
    return Ticker(
        period, [this] { return now; },
        [this](TimePoint t) {
          sleeps.push_back(t);
          if (t > now) now = t;
        });
  }
  std::chrono::nanoseconds sinceStart() const { return now - TimePoint(1000h); }
};

TEST(TickerTest, FiresEveryPeriodFromCreation) {
  FakeClock clock;
  Ticker ticker = clock.make(5s);
  for (auto want : {5s, 10s, 15s}) {
    TimePoint due = ticker.wait();
    EXPECT_EQ(due - TimePoint(1000h), want);
    EXPECT_EQ(clock.sinceStart(), want);
    clock.now += 1s;  // a quick heartbeat
  }
}

// Interval 5 s: the initial heartbeat takes 12 s. Heartbeat 2 goes out at once
// on the tick of 5 s, the tick of 10 s is lost, heartbeat 3 goes out at 15 s.
TEST(TickerTest, SlowHeartbeatIsFollowedAtOnceAndMissedTicksAreLost) {
  FakeClock clock;
  Ticker ticker = clock.make(5s);
  clock.now += 12s;  // initial heartbeat

  TimePoint due = ticker.wait();
  EXPECT_EQ(due - TimePoint(1000h), 5s);
  EXPECT_EQ(clock.sinceStart(), 12s);  // no sleep: the waiting tick is taken at once
  EXPECT_TRUE(clock.sleeps.empty());

  clock.now += 2s;  // heartbeat 2 ends at 14 s
  due = ticker.wait();
  EXPECT_EQ(due - TimePoint(1000h), 15s);
  EXPECT_EQ(clock.sinceStart(), 15s);

  // The schedule has not shifted.
  clock.now += 1s;
  EXPECT_EQ(ticker.wait() - TimePoint(1000h), 20s);
}

TEST(TickerTest, AHeartbeatEndingOnATickTakesTheOlderOne) {
  FakeClock clock;
  Ticker ticker = clock.make(5s);
  clock.now += 10s;  // ends exactly when the second tick falls due
  EXPECT_EQ(ticker.wait() - TimePoint(1000h), 5s);
  EXPECT_EQ(ticker.wait() - TimePoint(1000h), 15s);
}

TEST(TickerTest, VerySlowHeartbeatKeepsOnlyOneTick) {
  FakeClock clock;
  Ticker ticker = clock.make(1s);
  clock.now += 3600s + 500ms;
  EXPECT_EQ(ticker.wait() - TimePoint(1000h), 1s);
  EXPECT_EQ(ticker.wait() - TimePoint(1000h), 3601s);
}

TEST(TickerTest, LongestIntervalDoesNotOverflow) {
  // A monotonic clock days in: creation plus the period lies past its range,
  // so the first tick is put at the range's end instead of wrapping around.
  TimePoint now(72h);
  std::vector<TimePoint> sleeps;
  Ticker ticker(
      9223372036s, [&] { return now; },
      [&](TimePoint t) {
        sleeps.push_back(t);
        now = t;
      });
  EXPECT_EQ(ticker.wait(), TimePoint::max());
  EXPECT_EQ(sleeps, std::vector<TimePoint>{TimePoint::max()});
}

}  // namespace
}  // namespace kvmd
