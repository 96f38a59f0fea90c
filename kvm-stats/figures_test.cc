/*
 * Tries the arithmetic and the matching rules of figures.h on made-up counters, without libvirt.
 * Tables cover the single figures first: CPU, memory, disks and network rates. The makeEntry cases
 * then start from one good pair of samples, change one side of it and compare the whole entry as a
 * line of text, so that status and figures are checked together. The last test gives makeEntries
 * two lists and checks order and matching by UUID.
 */
#include "kvm-stats/figures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kvmd::stats {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
// As a double this rounds up to 2^64, so cases built on it show whether a difference is taken in
// integers before it is converted.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Comparing text with six decimals hides rounding errors in the last bits of a double, and gives a
// missing figure a form that no number has.
std::string show(const std::optional<double>& v) {
  return v ? std::to_string(*v) : std::string("absent");
}

TEST(CPUPercentTest, Table) {
  struct Case {
    const char* name;
    uint64_t before, after;
    nanoseconds elapsed;
    uint64_t vcpus;
    std::optional<double> want;
  };
  // Half a second gained over one second and two vCPUs is 0.5 / 2, or 25; five seconds gained
  // there would be 250 and is held to 100. In the last case elapsed time times vCPUs is worked out
  // in double, and the quotient is exactly 1.
  const Case kCases[] = {
      {"half a second of one vCPU in one second", 1'000'000'000, 1'500'000'000, seconds(1), 1, 50},
      {"the same over two vCPUs", 1'000'000'000, 1'500'000'000, seconds(1), 2, 25},
      {"idle", 7, 7, seconds(1), 2, 0},
      {"more than the vCPUs can give is held to 100", 0, 5'000'000'000, seconds(1), 2, 100},
      {"no vCPU", 0, 500, seconds(1), 0, std::nullopt},
      {"no time elapsed", 0, 500, nanoseconds(0), 1, std::nullopt},
      {"time going backwards", 0, 500, nanoseconds(-5), 1, std::nullopt},
      {"counter going backwards (restarted)", 9'000'000'000, 1'000'000'000, seconds(1), 1,
       std::nullopt},
      {"huge counters near 2^64", kMax - 1'000'000'000, kMax, seconds(2), 1, 50},
      {"the whole counter range in one nanosecond", 0, kMax, nanoseconds(1), kMax, 100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = cpuPercent(c.before, c.after, c.elapsed, c.vcpus);
    ASSERT_EQ(show(got), show(c.want));
  }
}

// The guest's own figures first (their stages are schema/guest_memory.h's),
// the balloon's size when they give none.
TEST(MemoryTest, GuestFiguresThenTheBalloon) {
  struct Case {
    const char* name;
    std::optional<uint64_t> available, unused, current;
    std::optional<uint64_t> want;
  };
  // Available less unused gives 400 - 100 = 300. With 500 unused out of 400 the difference would
  // fall below zero, so the balloon's 1000 is taken instead. In the last case unused alone,
  // without available, yields no figure, and there is no balloon size to fall back on.
  const Case kCases[] = {
      {"the guest's figures", 400, 100, 1000, 300},
      {"figures not to trust: the balloon", 400, 500, 1000, 1000},
      {"no guest figures: the balloon", std::nullopt, std::nullopt, 1000, 1000},
      {"nothing at all", std::nullopt, 100, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DomainSample s;
    s.availableKiB = c.available;
    s.unusedKiB = c.unused;
    s.balloonCurrentKiB = c.current;
    EXPECT_EQ(memoryInUseKiB(s), c.want);
  }
}

TEST(MemoryTest, PercentOfMaximum) {
  // Only the balloon size is set, so ramPercent gets its memory in use from the fallback in
  // memoryInUseKiB.
  DomainSample s;
  s.balloonCurrentKiB = 1048576;
  EXPECT_EQ(show(ramPercent(s)), "absent") << "no maximum";
  s.maxMemoryKiB = 0;
  EXPECT_EQ(show(ramPercent(s)), "absent") << "maximum 0";
  s.maxMemoryKiB = 4194304;
  // 1048576 / 4194304 is a quarter; the doubled maximum further down would give 200 before it is
  // held.
  EXPECT_EQ(show(ramPercent(s)), show(25.0));
  s.balloonCurrentKiB = 8388608;  // more than the maximum: held to 100
  EXPECT_EQ(show(ramPercent(s)), show(100.0));
}

TEST(DiskPercentTest, Table) {
  struct Case {
    const char* name;
    std::vector<DiskSize> disks;
    std::optional<double> want;
  };
  // Sizes are summed before the division: (10 + 290) / (100 + 300) is 75, while the mean of the
  // two disks' own percentages would be about 53. A disk that lacks one figure adds neither, so
  // hdc's allocation of 5 does not turn 10 into 15. The huge sizes add up to twice kMax, which
  // fits a double but not a uint64_t.
  const Case kCases[] = {
      {"one disk", {{"vda", 25, 100}}, 25},
      {"summed over disks", {{"vda", 10, 100}, {"vdb", 290, 300}}, 75},
      {"a disk without capacity is left out", {{"vda", 10, 100}, {"hdc", 5, std::nullopt}}, 10},
      {"an empty CD-ROM reports neither",
       {{"vda", 50, 100}, {"hdc", std::nullopt, std::nullopt}},
       50},
      {"a disk of capacity 0 is left out", {{"vda", 50, 100}, {"vdb", 7, 0}}, 50},
      {"no disk reports both", {{"hdc", std::nullopt, 100}}, std::nullopt},
      {"no disk at all", {}, std::nullopt},
      {"allocation past capacity (qcow2 metadata) is held to 100", {{"vda", 110, 100}}, 100},
      {"huge sizes", {{"vda", kMax, kMax}, {"vdb", 0, kMax}}, 50},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(diskPercent(c.disks)), show(c.want));
  }
}

TEST(ByteRatesTest, Table) {
  using I = InterfaceCounters;
  struct Case {
    const char* name;
    std::vector<I> before, after;
    nanoseconds elapsed;
    std::optional<double> rx, tx;
  };
  // In the first case rx gains 1000 + 1000 bytes in two seconds, so 1000 a second, and tx (10 +
  // 30) / 2 = 20. An empty interface list is a known 0, not an absent figure. In the last case tx
  // gains exactly 4 because the counters are subtracted as integers; as doubles both would round
  // to 2^64 and the gain would be lost.
  const Case kCases[] = {
      {"summed over interfaces",
       {{"vnet0", 100, 10}, {"vnet1", 0, 0}},
       {{"vnet0", 1100, 20}, {"vnet1", 1000, 30}},
       seconds(2),
       1000,
       20},
      {"no interface: nothing moves", {}, {}, seconds(1), 0, 0},
      {"rx counter backwards, tx fine",
       {{"vnet0", 500, 10}},
       {{"vnet0", 100, 20}},
       seconds(1),
       std::nullopt,
       10},
      {"a counter libvirt did not give",
       {{"vnet0", std::nullopt, 10}},
       {{"vnet0", 7, 20}},
       seconds(1),
       std::nullopt,
       10},
      {"interface unplugged",
       {{"vnet0", 1, 1}, {"vnet1", 1, 1}},
       {{"vnet0", 2, 2}},
       seconds(1),
       std::nullopt,
       std::nullopt},
      {"another interface in its place",
       {{"vnet0", 1, 1}},
       {{"vnet9", 2, 2}},
       seconds(1),
       std::nullopt,
       std::nullopt},
      {"no time elapsed",
       {{"vnet0", 1, 1}},
       {{"vnet0", 2, 2}},
       nanoseconds(0),
       std::nullopt,
       std::nullopt},
      {"huge counters",
       {{"a", 0, kMax - 4}, {"b", 0, 0}},
       {{"a", kMax, kMax}, {"b", kMax, 0}},
       seconds(1),
       2.0 * static_cast<double>(kMax),
       4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = byteRates(c.before, c.after, c.elapsed);
    // The directions are checked apart, since a bad counter in one must leave the other's figure
    // standing.
    EXPECT_EQ(show(got.rx), show(c.rx));
    EXPECT_EQ(show(got.tx), show(c.tx));
  }
}

// A running domain with every counter; the cases below change one thing.
DomainSample running(uint64_t cpuNs, uint64_t rx, std::chrono::nanoseconds at) {
  // The sizes are chosen to give 25 percent each: a balloon of 1 GiB out of 4, and 1 of 4 on the
  // disk. The tx counter stays at 0, so two such samples give a known tx rate of 0.
  DomainSample s;
  s.name = "web1";
  s.uuid = "6695eb01-f6a4-8304-79aa-97f2502e193f";
  s.state = DomainState::kRunning;
  s.id = 7;
  s.readAt = at;
  s.cpuTimeNs = cpuNs;
  s.vcpus = 2;
  s.maxMemoryKiB = 4194304;
  s.balloonCurrentKiB = 1048576;
  s.interfaces = std::vector<InterfaceCounters>{{"vnet0", rx, 0}};
  s.disks = std::vector<DiskSize>{{"vda", 1, 4}};
  return s;
}

// Absent figures are skipped, so one that is missing or one too many changes the line and fails
// the comparison. The UUID is not shown.
std::string render(const StatsEntry& e) {
  std::string s = e.vm + " [" + e.status + "]";
  const std::pair<const char*, const std::optional<double>*> figures[] = {{"cpu", &e.cpuPercent},
                                                                          {"ram", &e.ramPercent},
                                                                          {"disk", &e.diskPercent},
                                                                          {"rx", &e.rxBps},
                                                                          {"tx", &e.txBps}};
  for (const auto& [name, v] : figures) {
    if (*v) s += std::string(" ") + name + "=" + std::to_string(**v);
  }
  return s;
}

TEST(MakeEntryTest, StatusAndFigures) {
  // One second of CPU time gained in two seconds on two vCPUs is 1 / 4, or 25 percent; 2000 bytes
  // in two seconds are 1000 a second.
  const DomainSample a = running(1'000'000'000, 1000, seconds(10));
  const DomainSample b = running(2'000'000'000, 3000, seconds(12));
  EXPECT_EQ(render(makeEntry(&a, &b)),
            "web1 [OK] cpu=25.000000 ram=25.000000 disk=25.000000 rx=1000.000000 tx=0.000000");

  struct Case {
    const char* name;
    // Plain function pointers take only lambdas that capture nothing, so each change must carry
    // its own values.
    void (*changeFirst)(DomainSample&);
    void (*changeSecond)(DomainSample&);
    std::string want;
  };
  // Rates depend on both samples having the same ID, the status on the states as well. That is why
  // a paused domain keeps its rates without being OK, while a restarted one loses them but keeps
  // the sizes, which come from the second sample alone.
  const Case kCases[] = {
      {"paused at the end: figures of the run, not OK", [](DomainSample&) {},
       [](DomainSample& s) { s.state = DomainState::kPaused; },
       "web1 [not running] cpu=25.000000 ram=25.000000 disk=25.000000 rx=1000.000000 "
       "tx=0.000000"},
      {"shut off at the end: only the disks; its CPU time is not its own", [](DomainSample&) {},
       [](DomainSample& s) {
         // With the ID gone, the RAM figure and the rates go too. If the CPU times were still
         // compared, the 98 seconds gained would show as cpu=100.
         s.state = DomainState::kShutOff;
         s.id.reset();
         s.cpuTimeNs = 99'000'000'000;
       },
       "web1 [not running] disk=25.000000"},
      {"started between the samples",
       [](DomainSample& s) {
         s.state = DomainState::kShutOff;
         s.id.reset();
       },
       [](DomainSample&) {}, "web1 [not running at the first sample] ram=25.000000 disk=25.000000"},
      {"resumed between the samples", [](DomainSample& s) { s.state = DomainState::kPaused; },
       [](DomainSample&) {},
       "web1 [not running at the first sample] cpu=25.000000 ram=25.000000 disk=25.000000 "
       "rx=1000.000000 tx=0.000000"},
      {"restarted: a new ID, counters not compared", [](DomainSample&) {},
       [](DomainSample& s) { s.id = 8; },
       "web1 [restarted between samples] ram=25.000000 disk=25.000000"},
      {"refused at the second sample", [](DomainSample&) {},
       [](DomainSample& s) { s.error = "Domain not found: no domain with matching uuid"; },
       "web1 [no statistics: Domain not found: no domain with matching uuid]"},
      {"refused at the first sample", [](DomainSample& s) { s.error = "internal error"; },
       [](DomainSample&) {}, "web1 [no statistics: internal error] ram=25.000000 disk=25.000000"},
      {"no vCPU count", [](DomainSample&) {}, [](DomainSample& s) { s.vcpus.reset(); },
       "web1 [OK] ram=25.000000 disk=25.000000 rx=1000.000000 tx=0.000000"},
      {"interfaces not readable", [](DomainSample&) {},
       [](DomainSample& s) { s.interfaces.reset(); },
       "web1 [OK] cpu=25.000000 ram=25.000000 disk=25.000000"},
      {"read at the same instant", [](DomainSample& s) { s.readAt = seconds(12); },
       [](DomainSample&) {}, "web1 [OK] ram=25.000000 disk=25.000000"},
      {"state unknown", [](DomainSample&) {}, [](DomainSample& s) { s.state.reset(); },
       "web1 [state unknown] cpu=25.000000 ram=25.000000 disk=25.000000 rx=1000.000000 "
       "tx=0.000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so that no change carries over into the next.
    DomainSample first = a;
    DomainSample second = b;
    c.changeFirst(first);
    c.changeSecond(second);
    EXPECT_EQ(render(makeEntry(&first, &second)), c.want);
  }
}

TEST(MakeEntriesTest, OrderAndDomainsComingAndGoing) {
  auto named = [](std::string name, std::string uuid) {
    // Every sample has the same ID, 7, so each matched pair counts as one run; only the UUID tells
    // the domains apart.
    DomainSample s = running(0, 0, seconds(1));
    s.name = std::move(name);
    s.uuid = std::move(uuid);
    return s;
  };
  auto later = [](DomainSample s) {
    s.readAt = seconds(2);
    return s;
  };
  const std::vector<DomainSample> first = {named("gone", "u1"), named("b", "u2"), named("a", "u3"),
                                           named("old-name", "u5")};
  // The second sample's order wins; matched by UUID, so a domain renamed in
  // between keeps its counters and a new domain of an old name does not.
  // Each entry carries its domain's UUID, which tells the two "gone" apart.
  const std::vector<DomainSample> second = {later(named("a", "u3")), later(named("new", "u4")),
                                            later(named("b", "u2")), later(named("renamed", "u5")),
                                            later(named("gone", "u6"))};
  // One list of strings checks order, names, UUIDs and statuses in a single comparison.
  std::vector<std::string> got;
  for (const auto& e : makeEntries(first, second)) {
    got.push_back(e.vm + " " + e.uuid + " [" + e.status + "]");
  }
  // The renamed domain shows the second sample's name. The vanished one comes last, under the name
  // the first sample gave it.
  EXPECT_EQ(got,
            (std::vector<std::string>{"a u3 [OK]", "new u4 [appeared between samples]", "b u2 [OK]",
                                      "renamed u5 [OK]", "gone u6 [appeared between samples]",
                                      "gone u1 [vanished between samples]"}));
}

}  // namespace
}  // namespace kvmd::stats
