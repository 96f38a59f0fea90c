#include "kvm-daemon/kvm/domain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>

#include "common/log.h"
#include "common/log_capture.h"
#include "common/text.h"
#include "kvm-daemon/kvm/collector.h"
#include "tests/support/fake_virsh.h"
#include "tests/support/files.h"
#include "tests/support/read_one.h"
#include "tests/support/runner.h"
#include "tests/support/stats_entry.h"

namespace kvmd {
namespace {

using test::readOne;

using namespace std::chrono_literals;
using test::FakeVirsh;
using test::readFile;
using test::ScriptedRunner;
using test::statsEntry;
using test::TempDir;
using test::writeFile;
using test::fixture::kBare;
using test::fixture::kDb2;
using test::fixture::kGone;
using test::fixture::kNoInfo;
using test::fixture::kOff3;
using test::fixture::kWeb1;

TEST(ParseDomInfoTest, LineTable) {
  struct Case {
    const char* out;
    uint64_t maxMemory;
    int64_t vcpus;
    uint64_t cpuTime;
    std::optional<std::string> name = std::nullopt;
    std::string state = "";
  };
  const Case kCases[] = {
      // The name after its label's 16 columns, exactly; any other shape is no name.
      {"Name:           web1\n", 0, 0, 0, "web1"},
      {"Name:            lead\nName:           trail \n", 0, 0, 0, "trail "},
      {"Name:           CPU(s): 4\n", 0, 0, 0, "CPU(s): 4"},
      {"Name: web1\n", 0, 0, 0},
      {"Name:           \n", 0, 0, 0},
      {" Name:          web1\n", 0, 0, 0},
      {"Id: 7\nCPU(s):         2\nCPU time:       12.5s\nMax memory:     4194304 KiB\n", 4194304, 2,
       12'500'000'000},
      {"CPU(s): -3\nCPU time: 1h2m3s\n", 0, -3, 3'723'000'000'000},
      {"CPU(s): +2\n", 0, 2, 0},
      // Too few fields or an unreadable number leave the figure alone.
      {"Max memory: lots KiB\nCPU(s):\nCPU time:\n", 0, 0, 0},
      {"Max memory: 2048 KiB\nMax memory: x KiB\n", 2048, 0, 0},
      // A later readable line overwrites an earlier one.
      {"CPU(s): 2\nCPU(s): 8\n", 0, 8, 0},
      // The first label found decides: this line feeds nothing.
      {"Max memory: CPU(s): 4\n", 0, 0, 0},
      {"Used memory:    9 KiB\nmax memory: 5 KiB\n", 0, 0, 0},
      {"Max memory: 1024\r\n", 1024, 0, 0},
      {"", 0, 0, 0},
      // The state as "domstate" answers it: the rest of its line, trimmed.
      {"Name:           off\nState:          shut off\n", 0, 0, 0, "off", "shut off"},
      {"State:   running  \r\n", 0, 0, 0, std::nullopt, "running"},
      {" State: running\n", 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.out);
    DomInfo info = parseDomInfo(c.out);
    EXPECT_EQ(info.maxMemory, c.maxMemory);
    EXPECT_EQ(info.vcpus, c.vcpus);
    EXPECT_EQ(info.cpuTime, c.cpuTime);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.state, c.state);
  }
}

// A monotonic clock that only moves when told.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  MetricsCache::Now fn() {
    return [this] { return now; };
  }
};

class DomainDetailsTest : public ::testing::Test {
 protected:
  FakeVirsh fake_{{FakeVirsh::fixtures()}};
  ProcessRunner runner_;
  // Run by run, so the fake's log shows which questions are asked in which
  // order; batches give the same answers (see ReadingInBatchesGivesTheSameRecords).
  Virsh virsh_{runner_, kVirshTimeLimit, VirshBatching::kRunByRun};
  ManualClock clock_;
  MetricsCache cache_{clock_.fn()};
  TempDir tmp_;
  ScopedLogCapture log_;

  Result<KVMInstance> details(const ListedDomain& domain, const KVMStatsMap& map = {}) {
    return readOne(virsh_, cache_, domain, map);
  }
  static std::string fixture(const std::string& file) {
    return readFile(FakeVirsh::fixtures() + "/" + file);
  }
};

// The runs of a domain's libvirt facts, each naming it by UUID.
std::vector<std::string> facts(const ListedDomain& d) {
  return {"dominfo " + d.uuid, "dumpxml " + d.uuid};
}
// The running domains' disk and network counters, all in one call.
const std::string kCounters = "domstats --raw --block --interface --list-running";
const std::vector<std::string> kWeb1Blocks = {kCounters};
// web1 on the libvirt fallback: its memory, then the counters.
const std::vector<std::string> kWeb1Fallback = {"dommemstat " + kWeb1.uuid, kCounters};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(DomainDetailsTest, RunningDomainWithoutEntryTakesTheLibvirtFallback) {
  auto vm = details(kWeb1);
  ASSERT_TRUE(vm.has_value()) << vm.error().message();
  EXPECT_EQ(vm->name, "web1");
  EXPECT_EQ(vm->state, "running");
  EXPECT_EQ(vm->uuid, kWeb1.uuid);
  EXPECT_EQ(vm->libvirtXML, fixture("dumpxml_" + kWeb1.uuid + ".out"));  // untrimmed
  EXPECT_EQ(vm->maxMemory, 4194304u);
  EXPECT_EQ(vm->vcpus, 2);
  EXPECT_EQ(vm->cpuTime, 12'500'000'000u);
  EXPECT_EQ(vm->memory, 1048576u);
  EXPECT_DOUBLE_EQ(vm->memoryUsage, 25.0);
  EXPECT_EQ(vm->netRX, 512u);
  EXPECT_EQ(vm->netTX, 256u);
  EXPECT_EQ(vm->diskRead, 4196u);
  EXPECT_EQ(vm->diskWrite, 1224u);
  EXPECT_EQ(vm->cpuUsage, 0.0);  // the cache's first reading
  EXPECT_EQ(vm->diskUsage, 0.0);
  EXPECT_EQ(vm->netRXMbps, 0.0);
  EXPECT_EQ(vm->netTXMbps, 0.0);
  EXPECT_EQ(fake_.calls(), concat(facts(kWeb1), kWeb1Fallback));
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{
                "⚠️  VM web1: not found in kvm-stats results, using libvirt fallback"});

  // The fallback fed the CPU usage cache, under the domain's UUID: 1 s of CPU
  // over 2 s on 2 vCPUs.
  clock_.now += 2s;
  EXPECT_DOUBLE_EQ(cache_.calculateCPUUsage(kWeb1.uuid, 13'500'000'000, 2), 25.0);
}

TEST_F(DomainDetailsTest, EntryNotOKNamesItsStatusAndFallsBack) {
  for (const char* status : {"ERROR", "ok", ""}) {
    SCOPED_TRACE(status);
    fake_.clearCalls();
    schema::StatsEntry e = statsEntry("web1", status);
    e.cpuPercent = 50;
    auto vm = details(kWeb1, KVMStatsMap({e}));
    ASSERT_TRUE(vm.has_value());
    EXPECT_EQ(vm->cpuUsage, 0.0);
    EXPECT_EQ(vm->memory, 1048576u);
    EXPECT_EQ(fake_.calls().size(), 4u);
    EXPECT_EQ(log_.lines().back(), std::string("⚠️  VM web1: kvm-stats status=") + status +
                                       " (not OK), using libvirt fallback");
  }
}

// A record's state and load figures, six significant digits each.
std::string loadOf(const KVMInstance& vm) {
  char buf[256];
  std::snprintf(
      buf, sizeof buf,
      "%s cpu=%.6g mem=%llu/%llu (%.6g%%) disk=%.6g rx=%llu (%.6g Mbit/s) tx=%llu (%.6g Mbit/s) "
      "read=%llu write=%llu",
      vm.state.c_str(), vm.cpuUsage, static_cast<unsigned long long>(vm.memory),
      static_cast<unsigned long long>(vm.maxMemory), vm.memoryUsage, vm.diskUsage,
      static_cast<unsigned long long>(vm.netRX), vm.netRXMbps,
      static_cast<unsigned long long>(vm.netTX), vm.netTXMbps,
      static_cast<unsigned long long>(vm.diskRead), static_cast<unsigned long long>(vm.diskWrite));
  return buf;
}

// An OK entry's figures replace the fallback's, each one only when present;
// a running domain's block counters are still read, a domain that is not
// running gets no probe at all.
TEST_F(DomainDetailsTest, OKEntryReplacesTheFallbackButNotTheBlockCounters) {
  schema::StatsEntry all = statsEntry("web1", "OK");
  all.cpuPercent = 12.25;
  all.ramPercent = 50;
  all.diskPercent = 40.06;
  all.rxBps = 999.9;
  all.txBps = 125000;
  schema::StatsEntry none = statsEntry("web1", "OK");
  schema::StatsEntry paused = statsEntry("db2", "OK");
  paused.ramPercent = 33.3;
  schema::StatsEntry renamed = statsEntry("old-name", "OK", kWeb1.uuid);
  renamed.cpuPercent = 5;
  struct Case {
    const char* name;
    ListedDomain domain;
    schema::StatsEntry entry;
    std::string load;
    std::vector<std::string> calls;
    std::string line;
  };
  const Case kCases[] = {
      {"every figure", kWeb1, all,
       "running cpu=12.25 mem=2097152/4194304 (50%) disk=40.06 rx=999 (0.0079992 Mbit/s) "
       "tx=125000 (1 Mbit/s) read=4196 write=1224",
       concat(facts(kWeb1), kWeb1Blocks),
       "📊 Applying kvm-stats for VM web1: CPU=12.2%, RAM=50.0%, Disk=40.1%"},
      {"every figure absent", kWeb1, none,
       "running cpu=0 mem=0/4194304 (0%) disk=0 rx=0 (0 Mbit/s) tx=0 (0 Mbit/s) read=4196 "
       "write=1224",
       concat(facts(kWeb1), kWeb1Blocks),
       "📊 Applying kvm-stats for VM web1: CPU=0.0%, RAM=0.0%, Disk=0.0%"},
      {"a paused domain", kDb2, paused,
       "paused cpu=0 mem=681/2048 (33.3%) disk=0 rx=0 (0 Mbit/s) tx=0 (0 Mbit/s) read=0 write=0",
       facts(kDb2), "📊 Applying kvm-stats for VM db2: CPU=0.0%, RAM=33.3%, Disk=0.0%"},
      // Found by the domain's UUID: the name it carries is not looked at.
      {"found by UUID under another name", kWeb1, renamed,
       "running cpu=5 mem=0/4194304 (0%) disk=0 rx=0 (0 Mbit/s) tx=0 (0 Mbit/s) read=4196 "
       "write=1224",
       concat(facts(kWeb1), kWeb1Blocks),
       "📊 Applying kvm-stats for VM web1: CPU=5.0%, RAM=0.0%, Disk=0.0%"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_.clearCalls();
    ScopedLogCapture log;
    MetricsCache cache(clock_.fn());
    auto vm = readOne(virsh_, cache, c.domain, KVMStatsMap({c.entry}));
    ASSERT_TRUE(vm.has_value());
    EXPECT_EQ(loadOf(*vm), c.load);
    EXPECT_EQ(fake_.calls(), c.calls);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    // The statistics path leaves the CPU usage cache alone: a second later,
    // this is still a first reading.
    clock_.now += 1s;
    EXPECT_EQ(cache.calculateCPUUsage(c.domain.uuid, 99'000'000'000, 2), 0.0);
  }
}

// A name is only shown and matched, never run: whatever it reads as, every run
// names the UUID. The record's name is the one "dominfo" prints, exactly (an
// older virsh pads the listed one with blanks), and the statistics entry must
// carry it exactly.
TEST(DomainNameTest, TakenExactlyFromDominfoAndNeverRun) {
  const std::vector<std::string> kNames = {"web1", " lead",      "trail ", "--help",
                                           "1",    "two  words", kDb2.uuid};
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    ScriptedRunner runner;
    runner.answer(
        "virsh --readonly dominfo " + kWeb1.uuid,
        "Id:             -\nName:           " + name + "\nUUID:           " + kWeb1.uuid + "\n\n");
    schema::StatsEntry trimmed = statsEntry(std::string(trim(name)), "OK");
    trimmed.cpuPercent = 99;
    schema::StatsEntry exact = statsEntry(name, "OK");
    exact.cpuPercent = 7;
    const KVMStatsMap map({trimmed, exact});
    Virsh virsh(runner);
    MetricsCache cache;
    ScopedLogCapture log;
    // As an older virsh lists it: padded to 30 columns.
    std::string padded = name;
    padded.resize(std::max<size_t>(30, name.size()), ' ');
    auto vm = readOne(virsh, cache, ListedDomain{kWeb1.uuid, padded}, map);
    ASSERT_TRUE(vm.has_value()) << vm.error().message();
    EXPECT_EQ(vm->name, name);
    EXPECT_EQ(vm->uuid, kWeb1.uuid);
    EXPECT_EQ(vm->cpuUsage, 7.0);
    for (const Command& c : runner.commands()) {
      for (const std::string& arg : c.args) EXPECT_NE(arg, name);
    }
  }
}

TEST_F(DomainDetailsTest, ToolFiguresThatOverflowAreStoredAsZero) {
  const double huge = std::numeric_limits<double>::max();
  schema::StatsEntry e = statsEntry("db2", "OK");
  e.rxBps = huge;
  e.txBps = -huge;
  auto vm = details(kDb2, KVMStatsMap({e}));
  ASSERT_TRUE(vm.has_value());
  // Times 8 is beyond any double: no such figure can reach the panel.
  EXPECT_EQ(vm->netRXMbps, 0.0);
  EXPECT_EQ(vm->netTXMbps, 0.0);
  EXPECT_EQ(vm->netRX, 9223372036854775808u);
  EXPECT_EQ(vm->netTX, 9223372036854775808u);
}

TEST_F(DomainDetailsTest, DomainsThatAreNotRunningGetOnlyTheirFacts) {
  auto paused = details(kDb2);
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(paused->cpuTime, 3'723'000'000'000u);
  EXPECT_EQ(paused->vcpus, 4);
  EXPECT_EQ(paused->memory, 0u);

  auto off = details(kOff3);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->state, "shut off");
  EXPECT_EQ(off->cpuTime, 0u);
  EXPECT_EQ(off->maxMemory, 1048576u);

  EXPECT_EQ(fake_.calls(), concat(facts(kDb2), facts(kOff3)));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(DomainDetailsTest, FailedInfoFailsTheDomainWithTheRunsOwnError) {
  auto gone = details(kGone);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "exit status 1");
  EXPECT_EQ(gone.error().cause(), nullptr);
  EXPECT_EQ(fake_.calls(), std::vector<std::string>{"dominfo " + kGone.uuid});  // nothing more

  fake_.clearCalls();
  auto noinfo = details(kNoInfo);
  ASSERT_FALSE(noinfo.has_value());
  EXPECT_EQ(noinfo.error().message(), "exit status 2");
  EXPECT_EQ(fake_.calls(), std::vector<std::string>{"dominfo " + kNoInfo.uuid});
  // Each logged as a cycle logs it.
  const std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Could not get details for VM " + kGone.name + ": exit status 1"),
            std::string::npos);
  EXPECT_NE(lines[1].find("Could not get details for VM " + kNoInfo.name + ": exit status 2"),
            std::string::npos);
}

TEST_F(DomainDetailsTest, OtherFailedRunsLeaveTheirFieldsEmpty) {
  // bare's dumpxml fails (as one beyond the runner's output cap does): an
  // empty definition, not a failed domain.
  auto vm = details(kBare);
  ASSERT_TRUE(vm.has_value()) << vm.error().message();
  EXPECT_EQ(vm->uuid, kBare.uuid);
  EXPECT_EQ(vm->libvirtXML, "");
  EXPECT_EQ(vm->memory, 8192u);  // the maximum, as no memory figure came back
  EXPECT_EQ(vm->memoryUsage, 100.0);
  EXPECT_EQ(vm->netRX, 0u);
  EXPECT_EQ(vm->diskRead, 0u);
  EXPECT_EQ(fake_.calls(), concat(facts(kBare), {"dommemstat " + kBare.uuid, kCounters}));
}

size_t lineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Every domain of the fixtures read in one go, in batches and run by run:
// the same records, the same log lines, and far fewer processes.
TEST_F(DomainDetailsTest, ReadingInBatchesGivesTheSameRecords) {
  const std::vector<ListedDomain> all = {kWeb1, kDb2, kOff3, kNoInfo, kBare, kGone};
  schema::StatsEntry db2 = statsEntry("db2", "OK");
  db2.ramPercent = 33.3;
  const KVMStatsMap map({db2});
  auto read = [&](bool batched, std::vector<std::string>& failed) {
    Virsh virsh(runner_, kVirshTimeLimit,
                batched ? VirshBatching::kTwoAtATime : VirshBatching::kRunByRun);
    MetricsCache cache(clock_.fn());
    DomainsRead read = readDomains(virsh, cache, all, [&] { return map; });
    for (const FailedDomain& f : read.failed) {
      failed.push_back(f.listed.name + ": " + f.error.message());
    }
    return std::move(read.records);
  };
  test::ScopedEnv processes("FAKE_VIRSH_PROCESS_LOG", (tmp_.path() / "processes").string());
  std::vector<std::string> failedAlone, failedBatched;
  const auto alone = read(false, failedAlone);
  const auto aloneLog = log_.lines();
  const size_t aloneRuns = lineCount(readFile(tmp_.path() / "processes"));
  writeFile(tmp_.path() / "processes", "");
  const auto batched = read(true, failedBatched);
  const size_t batchedRuns = lineCount(readFile(tmp_.path() / "processes"));
  ASSERT_EQ(alone.size(), 4u);
  EXPECT_EQ(alone, batched);
  EXPECT_EQ(failedAlone,
            (std::vector<std::string>{"noinfo: exit status 2", "gone: exit status 1"}));
  EXPECT_EQ(failedBatched, failedAlone);
  const auto all2 = log_.lines();
  EXPECT_EQ(std::vector<std::string>(all2.begin() + static_cast<std::ptrdiff_t>(aloneLog.size()),
                                     all2.end()),
            aloneLog);
  EXPECT_LT(batchedRuns * 2, aloneRuns);
}

// The CPU usage between two cycles is measured between the two "dominfo"
// answers, however long the rest of the second cycle takes.
TEST(DomainCPUUsageTest, ReadingIsStampedWhenDominfoArrives) {
  ManualClock clock;
  MetricsCache cache(clock.fn());
  ScriptedRunner runner;
  runner.answers("virsh --readonly dominfo u",
                 {"State:          running\nCPU(s):         2\nCPU time:       10.0s\n\n",
                  "State:          running\nCPU(s):         2\nCPU time:       11.0s\n\n"});
  Virsh virsh(runner);
  ScopedLogCapture log;
  ASSERT_TRUE(readOne(virsh, cache, ListedDomain{"u", "vm"}, {}).has_value());
  clock.now += 2s;
  // From now on every question after the facts takes a minute.
  runner.onRun = [&](const Command& c) {
    const std::string& sub = c.args.at(1);  // after --readonly
    if (sub != "dumpxml" && sub != "dominfo") clock.now += 60s;
  };
  auto second = readOne(virsh, cache, ListedDomain{"u", "vm"}, {});
  ASSERT_TRUE(second.has_value());
  // 1 s of CPU over 2 s on 2 vCPUs.
  EXPECT_DOUBLE_EQ(second->cpuUsage, 25.0);
}

TEST(DomainStateTest, OnlyExactlyRunningTakesTheFallback) {
  struct Case {
    const char* state;
    bool fallback;
  };
  const Case kCases[] = {
      {"State:          running\n", true},  {"State:    running \n\n", true},
      {"State:          Running\n", false}, {"State:          running paused\n", false},
      {"State:          idle\n", false},    {"", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.state);
    ScriptedRunner runner;
    runner.answer("virsh --readonly dominfo " + kWeb1.uuid, std::string(c.state) + "CPU(s): 0\n");
    Virsh virsh(runner, kVirshTimeLimit, VirshBatching::kRunByRun);
    MetricsCache cache;
    ScopedLogCapture log;
    auto vm = readOne(virsh, cache, kWeb1, {});
    ASSERT_TRUE(vm.has_value());
    // The fallback's memory probe and the counters run only for "running".
    bool probed = runner.count("virsh --readonly dommemstat " + kWeb1.uuid) > 0;
    EXPECT_EQ(probed, c.fallback);
    EXPECT_EQ(runner.calls.size(), c.fallback ? 4u : 2u);
  }
}

}  // namespace
}  // namespace kvmd
