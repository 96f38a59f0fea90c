#include "kvm-daemon/kvm/cpu_usage.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kvmd {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ParseCPUTimeTest, ReadsDominfoTexts) {
  struct Case {
    std::string_view in;
    uint64_t want;
  };
  static constexpr Case kCases[] = {
      {"12.5s", 12'500'000'000},
      {" 42s ", 42'000'000'000},
      {"1e3s", 1'000'000'000'000},
      {"1h2m3s", 3'723'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"30m15s", 1'815'000'000'000},
      {"2m", 120'000'000'000},
      {"1.5h", 5'400'000'000'000},
      // 2.3 * 3600 rounds to 8280 exactly; 2.3 * 3.6e12 in one step is a nanosecond short.
      {"2.3h", 8'280'000'000'000},
      // The "m" picks the compound form: 500 minutes and an empty seconds piece.
      {"500ms", 30'000'000'000'000},
      {"", 0},
      {"90", 0},
      {"s", 0},
      {"h", 0},
      {"xs", 0},
      // The trailing 30 has no unit and adds nothing.
      {"1h30", 3'600'000'000'000},
      // An unreadable hours piece adds nothing but the minutes still count.
      {"xh2m", 120'000'000'000},
      // Negative products wrap around, and so does the sum.
      {"-5s", 0 - 5'000'000'000ULL},
      {"-1h2m", 0 - 3'600'000'000'000ULL + 120'000'000'000ULL},
      {"1e10s", 10'000'000'000'000'000'000ULL},
      // Beyond the unsigned range.
      {"2e10s", 1ULL << 63},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseCPUTime(c.in), c.want);
  }
}

class MetricsCacheTest : public ::testing::Test {
 protected:
  void advance(nanoseconds d) { now_ += d; }

  std::chrono::steady_clock::time_point now_{};
  MetricsCache cache_{[this] { return now_; }};
};

TEST_F(MetricsCacheTest, SecondReadingGivesUsageOfVCPUCapacity) {
  struct Case {
    const char* name;
    int64_t vcpus;
    uint64_t first;
    nanoseconds elapsed;
    uint64_t second;
    double want;
  };
  const Case kCases[] = {
      {"quarter of two vcpus", 2, 10'000'000'000, seconds(2), 11'000'000'000, 25},
      {"capped at every vcpu busy", 2, 10'000'000'000, seconds(2), 15'000'000'000, 100},
      {"one vcpu half busy", 1, 0, seconds(1), 500'000'000, 50},
      {"unchanged cpu time", 2, 10'000'000'000, seconds(2), 10'000'000'000, 0},
      // The counter starts over when the domain is restarted under the same
      // name: nothing can be said about this interval, and certainly not 100%.
      {"lower cpu time", 1, 10'000'000'000, seconds(2), 1'000'000'000, 0},
      {"no time elapsed", 1, 10'000'000'000, nanoseconds(0), 11'000'000'000, 0},
      {"no vcpus", 0, 10'000'000'000, seconds(1), 11'000'000'000, 0},
      {"negative vcpus", -1, 10'000'000'000, seconds(1), 11'000'000'000, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache_.calculateCPUUsage(c.name, c.first, c.vcpus), 0) << "first reading";
    advance(c.elapsed);
    EXPECT_DOUBLE_EQ(cache_.calculateCPUUsage(c.name, c.second, c.vcpus), c.want);
  }
}

TEST_F(MetricsCacheTest, EveryReadingIsStoredEvenWhenItGivesZero) {
  // An unchanged reading moves the instant forward: the next interval is 1 s, not 3 s.
  EXPECT_EQ(cache_.calculateCPUUsage("web1", 1'000'000'000, 1), 0);
  advance(seconds(2));
  EXPECT_EQ(cache_.calculateCPUUsage("web1", 1'000'000'000, 1), 0);
  advance(seconds(1));
  EXPECT_DOUBLE_EQ(cache_.calculateCPUUsage("web1", 1'500'000'000, 1), 50);

  // After a restart the lower reading becomes the base.
  advance(seconds(1));
  EXPECT_EQ(cache_.calculateCPUUsage("web1", 100'000'000, 1), 0);
  advance(seconds(1));
  EXPECT_DOUBLE_EQ(cache_.calculateCPUUsage("web1", 350'000'000, 1), 25);
}

TEST_F(MetricsCacheTest, DomainsAreMeasuredApart) {
  EXPECT_EQ(cache_.calculateCPUUsage("web1", 1'000'000'000, 1), 0);
  advance(seconds(1));
  EXPECT_EQ(cache_.calculateCPUUsage("db2", 5'000'000'000, 1), 0) << "first reading of db2";
  advance(seconds(1));
  EXPECT_DOUBLE_EQ(cache_.calculateCPUUsage("web1", 1'400'000'000, 1), 20);
  EXPECT_DOUBLE_EQ(cache_.calculateCPUUsage("db2", 5'100'000'000, 1), 10);
}

TEST_F(MetricsCacheTest, ForgottenDomainStartsOverKeptDomainGoesOn) {
  EXPECT_EQ(cache_.calculateCPUUsage("web1", 1'000'000'000, 1), 0);
  EXPECT_EQ(cache_.calculateCPUUsage("gone", 1'000'000'000, 1), 0);
  cache_.forgetAllBut({"web1", "never-measured"});
  advance(seconds(1));
  EXPECT_DOUBLE_EQ(cache_.calculateCPUUsage("web1", 1'500'000'000, 1), 50);
  EXPECT_EQ(cache_.calculateCPUUsage("gone", 1'500'000'000, 1), 0) << "first reading again";
  cache_.forgetAllBut({});
  advance(seconds(1));
  EXPECT_EQ(cache_.calculateCPUUsage("web1", 2'000'000'000, 1), 0) << "first reading again";
}

}  // namespace
}  // namespace kvmd
