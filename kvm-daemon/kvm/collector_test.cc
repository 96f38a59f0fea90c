#include "kvm-daemon/kvm/collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/log.h"
#include "common/log_capture.h"
#include "tests/support/fake_virsh.h"
#include "tests/support/files.h"
#include "tests/support/runner.h"

namespace kvmd {
namespace {

using test::FakeVirsh;
using test::ScriptedRunner;
using test::TempDir;
using test::writeFile;
using test::fixture::kDb2;
using test::fixture::kGone;
using test::fixture::kNoInfo;
using test::fixture::kWeb1;
using test::fixture::listing;

// Log lines without the statistics tool's own ones, whose timings vary.
std::vector<std::string> collectorLines(const ScopedLogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.starts_with("📊 Running kvm-stats") || line.starts_with("✅ kvm-stats completed") ||
        line.starts_with("⚠️  kvm-stats binary not found")) {
      continue;
    }
    out.push_back(line);
  }
  return out;
}

std::vector<KVMInstance> previous() {
  KVMInstance vm;
  vm.name = "previous";
  return {vm};
}

class CollectorTest : public ::testing::Test {
 protected:
  // A fixture directory of this test laid over the shared one, for its own
  // domain list; and a statistics tool path that holds nothing.
  TempDir dir_;
  FakeVirsh fake_{{dir_.path().string(), FakeVirsh::fixtures()}};
  ProcessRunner runner_;
  MetricsCache cache_;
  CollectorSettings settings_{.kvmStatsPath = (dir_.path() / "no-kvm-stats").string()};
  ScopedLogCapture log_;

  void listDomains(const std::vector<ListedDomain>& domains) {
    writeFile(dir_.path() / "list_--all_--uuid_--name.out", listing(domains));
  }
  void statsTool(const std::string& json) {
    auto path = dir_.path() / "kvm-stats";
    writeFile(path, "#!/bin/sh\ncat <<'JSON'\n" + json + "\nJSON\n");
    chmod(path.c_str(), 0755);
    settings_.kvmStatsPath = path.string();
  }
  std::string virshPath() const { return test::sourcePath("tests/support/bin/virsh"); }
};

TEST_F(CollectorTest, CompleteCycleInListedOrder) {
  // The shared list, as virsh prints it.
  auto got = getKVMInstances(runner_, cache_, settings_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].name, "web1");
  EXPECT_EQ((*got)[0].memory, 1048576u);
  EXPECT_EQ((*got)[1].name, "db2");
  EXPECT_EQ((*got)[2].name, "off3");
  EXPECT_EQ(collectorLines(log_),
            (std::vector<std::string>{
                "🔍 Found virsh at: " + virshPath(),
                "📋 Found 3 VMs from virsh list",
                "⚠️  VM web1: not found in kvm-stats results, using libvirt fallback",
                "✅ Collected details for all 3 KVM instances",
            }));
  auto calls = fake_.calls();
  EXPECT_EQ(calls.front(), "list --all --uuid --name");
  // Nothing failed: no second listing, and no run names a domain but by UUID.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "list --all --uuid --name"), 1);
  for (const auto& call : calls) {
    EXPECT_EQ(call.find("web1"), std::string::npos) << call;
    EXPECT_EQ(call.find("db2"), std::string::npos) << call;
  }
}

TEST_F(CollectorTest, StatisticsIndexedByNameLaterEntryWins) {
  listDomains({kWeb1, kDb2});
  statsTool(R"({"results": [
      {"vm": "web1", "status": "OK", "cpu_percent": 1},
      {"vm": "web1", "status": "OK", "cpu_percent": 2},
      {"vm": "ghost", "status": "OK", "cpu_percent": 3},
      {"vm": "DB2", "status": "OK", "cpu_percent": 4}]})");
  auto got = getKVMInstances(runner_, cache_, settings_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].cpuUsage, 2.0);
  EXPECT_EQ((*got)[1].cpuUsage, 0.0);  // names match letter case included
  EXPECT_EQ(collectorLines(log_),
            (std::vector<std::string>{
                "🔍 Found virsh at: " + virshPath(),
                "📋 Found 2 VMs from virsh list",
                "📈 kvm-stats returned 4 entries",
                "📊 Applying kvm-stats for VM web1: CPU=2.0%, RAM=0.0%, Disk=0.0%",
                "✅ Collected details for all 2 KVM instances",
            }));
}

TEST_F(CollectorTest, OneFailedDomainDiscardsTheCycle) {
  listDomains({kWeb1, kGone, kDb2});
  InventorySlot slot;
  slot.set(previous());
  runKVMCollectorCycle(runner_, cache_, slot, settings_);

  auto kept = slot.get();
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].name, "previous");
  auto calls = fake_.calls();
  ASSERT_GE(calls.size(), 2u);
  // Every domain is tried, and gone is still listed at the end.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "dominfo " + kDb2.uuid), calls.end());
  EXPECT_EQ(calls.back(), "list --all --uuid --name");
  auto lines = collectorLines(log_);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{
                "⚠️  Warning: Could not get details for VM gone: exit status 1",
                "❌ PARTIAL DATA: collected 2/3 VMs, 1 failed: [gone] - NOT sending KVM data to "
                "prevent data loss",
                "⚠️  KVM collector: incomplete collection, retaining previous data: incomplete VM "
                "collection: got 2/3, failed VMs: [gone]",
            }));
}

// A definition longer than an answer may be is left out of the record, which
// is still sent: one warning per domain and cycle says so, in listed order,
// however virsh was asked.
TEST_F(CollectorTest, ADefinitionPastTheLimitIsLeftOutWithAWarning) {
  listDomains({kWeb1, kDb2});
  for (const ListedDomain& d : {kWeb1, kDb2}) {
    writeFile(dir_.path() / ("dumpxml_" + d.uuid + ".out"),
              "<domain>" + std::string(kDefaultOutputLimit, ' ') + "</domain>\n");
  }
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "batches" : "run by run");
    settings_.batching = batched ? VirshBatching::kTwoAtATime : VirshBatching::kRunByRun;
    const size_t before = collectorLines(log_).size();
    auto got = getKVMInstances(runner_, cache_, settings_);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].libvirtXML, "");
    EXPECT_EQ((*got)[1].libvirtXML, "");
    std::vector<std::string> warnings;
    const std::vector<std::string> lines = collectorLines(log_);
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i].find("definition") != std::string::npos) warnings.push_back(lines[i]);
    }
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "⚠️  VM web1: sent without its definition: output exceeded the limit of 4 MiB",
                  "⚠️  VM db2: sent without its definition: output exceeded the limit of 4 MiB",
              }));
  }
}

TEST_F(CollectorTest, TwoFailedDomainsAreListedInOrder) {
  listDomains({kGone, kWeb1, kNoInfo});
  auto got = getKVMInstances(runner_, cache_, settings_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "incomplete VM collection: got 1/3, failed VMs: [gone noinfo]");
}

TEST_F(CollectorTest, CompleteListReplacesTheSlot) {
  listDomains({kDb2});
  InventorySlot slot;
  slot.set(previous());
  runKVMCollectorCycle(runner_, cache_, slot, settings_);
  auto stored = slot.get();
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].name, "db2");
  EXPECT_EQ(collectorLines(log_).back(), "📦 KVM collector: stored 1 complete instances");
}

// A domain that leaves the listing is forgotten: when one of that name comes
// back, its first reading measures nothing instead of the whole gap.
TEST_F(CollectorTest, DomainGoneFromTheListingStartsOverWhenItReturns) {
  const std::string info =
      test::readFile(FakeVirsh::fixtures() + "/dominfo_" + kWeb1.uuid + ".out");
  ASSERT_NE(info.find("12.5s"), std::string::npos);
  auto cycle = [&](const std::vector<ListedDomain>& listed, const std::string& cpuTime) {
    listDomains(listed);
    std::string changed = info;
    changed.replace(changed.find("12.5s"), 5, cpuTime);
    writeFile(dir_.path() / ("dominfo_" + kWeb1.uuid + ".out"), changed);
    auto got = getKVMInstances(runner_, cache_, settings_);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.has_value() && !got->empty() ? got->front().cpuUsage : -1;
  };
  EXPECT_EQ(cycle({kWeb1}, "12.5s"), 0) << "first reading";
  EXPECT_GT(cycle({kWeb1}, "99.5s"), 0) << "listed again: measured";
  EXPECT_EQ(cycle({kDb2}, "99.5s"), 0) << "db2's first reading";
  EXPECT_EQ(cycle({kWeb1}, "199.5s"), 0) << "came back: a first reading again";
  // Readings follow the UUID, not the name: a renamed domain is measured on.
  EXPECT_GT(cycle({{kWeb1.uuid, "renamed"}}, "299.5s"), 0) << "renamed";
}

// A hung statistics tool is cut off at its bound; the cycle goes on with
// libvirt's own counters and is stored as usual.
TEST_F(CollectorTest, HungStatisticsToolFallsBackToLibvirt) {
  listDomains({kWeb1});
  auto path = dir_.path() / "kvm-stats";
  writeFile(path, "#!/bin/sh\nsleep 30\necho null\n");
  chmod(path.c_str(), 0755);
  settings_.kvmStatsPath = path.string();
  settings_.kvmStatsTimeLimit = std::chrono::milliseconds(200);
  InventorySlot slot;
  runKVMCollectorCycle(runner_, cache_, slot, settings_);
  ASSERT_NE(slot.get(), nullptr);
  ASSERT_EQ(slot.get()->size(), 1u);
  EXPECT_EQ((*slot.get())[0].memory, 1048576u);
  EXPECT_EQ(collectorLines(log_),
            (std::vector<std::string>{
                "🔍 Found virsh at: " + virshPath(),
                "📋 Found 1 VMs from virsh list",
                "❌ Failed to run kvm-stats: killed after exceeding the time limit of 200ms",
                "⚠️  VM web1: not found in kvm-stats results, using libvirt fallback",
                "✅ Collected details for all 1 KVM instances",
                "📦 KVM collector: stored 1 complete instances",
            }));
}

// One domain destroyed mid-cycle must not discard a busy host's whole cycle:
// a failed domain no longer listed at the end is left out; one still listed,
// or a second listing that fails, keeps the old all-or-nothing rule.
TEST_F(CollectorTest, DomainRemovedDuringTheCycleIsLeftOut) {
  const std::string first = listing({kWeb1, kGone, kNoInfo, kDb2});
  const std::string kListLine = "virsh --readonly list --all --uuid --name";
  struct Case {
    const char* name;
    Result<std::string> second;
    std::vector<std::string> tail;  // the last log lines
    size_t stored;                  // records stored, or 0 when the cycle is discarded
  };
  const std::string goneFailed = "⚠️  Warning: Could not get details for VM gone: exit status 1";
  const std::string noinfoFailed = "⚠️  Warning: Could not get details for VM noinfo: exit status 2";
  const std::string goneLeftOut = "⚠️  VM gone disappeared during collection, leaving it out";
  const Case kCases[] = {
      {"both failed domains removed",
       listing({kWeb1, kDb2}),
       {goneFailed, noinfoFailed, goneLeftOut,
        "⚠️  VM noinfo disappeared during collection, leaving it out",
        "✅ Collected details for all 2 KVM instances",
        "📦 KVM collector: stored 2 complete instances"},
       2},
      {"one removed, one still there",
       listing({kWeb1, kNoInfo, kDb2}),
       {goneFailed, noinfoFailed, goneLeftOut,
        "❌ PARTIAL DATA: collected 2/3 VMs, 1 failed: [noinfo] - NOT sending KVM data to "
        "prevent data loss",
        "⚠️  KVM collector: incomplete collection, retaining previous data: incomplete VM "
        "collection: got 2/3, failed VMs: [noinfo]"},
       0},
      {"second listing fails",
       std::unexpected(Error("exit status 1")),
       {goneFailed, noinfoFailed,
        "❌ Failed to run 'virsh list --all --uuid --name': exit status 1",
        "❌ PARTIAL DATA: collected 2/4 VMs, 2 failed: [gone noinfo] - NOT sending KVM data to "
        "prevent data loss",
        "⚠️  KVM collector: incomplete collection, retaining previous data: incomplete VM "
        "collection: got 2/4, failed VMs: [gone noinfo]"},
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every run goes to the fake virsh program but the listings: the first
    // answer for the cycle's listing, the second for the one made at its end,
    // as when domains are removed while a cycle runs.
    ScriptedRunner runner(ScriptedRunner::Unscripted::runReal);
    runner.answers(kListLine, {first, c.second});
    InventorySlot slot;
    slot.set(previous());
    ScopedLogCapture log;
    runKVMCollectorCycle(runner, cache_, slot, settings_);
    EXPECT_EQ(runner.count(kListLine), 2u);
    auto lines = collectorLines(log);
    ASSERT_GE(lines.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.tail.size()), lines.end()),
              c.tail);
    auto stored = slot.get();
    ASSERT_NE(stored, nullptr);
    if (c.stored == 0) {
      EXPECT_EQ((*stored)[0].name, "previous");
    } else {
      ASSERT_EQ(stored->size(), c.stored);
      EXPECT_EQ((*stored)[0].name, "web1");
      EXPECT_EQ((*stored)[1].name, "db2");
    }
  }
}

// A listing that does not read is never guessed at: the cycle fails clearly
// and the previous inventory stays.
TEST(CollectorListingTest, UnreadableListingFailsTheCycle) {
  ScriptedRunner runner;
  runner.answer("virsh --readonly list --all --uuid --name", kWeb1.uuid + " nl\nname\n\n");
  MetricsCache cache;
  InventorySlot slot;
  slot.set(previous());
  ScopedLogCapture log;
  runKVMCollectorCycle(runner, cache, slot);
  EXPECT_EQ((*slot.get())[0].name, "previous");
  EXPECT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "🔍 Found virsh at: /usr/bin/virsh",
                "❌ Failed to read 'virsh list --all --uuid --name' output: line 2 is not a UUID "
                "and a name: \"name\"",
                "⚠️  KVM collector: incomplete collection, retaining previous data: unreadable "
                "'virsh list --all --uuid --name' output: line 2 is not a UUID and a name: "
                "\"name\"",
            }));
}

TEST(CollectorEmptyTest, NoVirshOrNoDomainStoresAnEmptyList) {
  struct Case {
    const char* name;
    bool virshFound;
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {"virsh missing",
       false,
       {"⚠️  virsh not found in PATH - KVM metrics disabled",
        "📦 KVM collector: stored 0 complete instances"}},
      {"no domain",
       true,
       {"🔍 Found virsh at: /usr/bin/virsh", "📋 Found 0 VMs from virsh list",
        "📦 KVM collector: stored 0 complete instances"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    if (!c.virshFound) runner.lookPathResult.reset();
    runner.answer("virsh --readonly list --all --uuid --name", "\n");
    MetricsCache cache;
    InventorySlot slot;
    slot.set(previous());
    ScopedLogCapture log;
    runKVMCollectorCycle(runner, cache, slot);
    auto stored = slot.get();
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(stored->empty());
    EXPECT_EQ(log.lines(), c.lines);
    // Neither the statistics tool nor any domain run.
    EXPECT_EQ(runner.calls.size(), c.virshFound ? 1u : 0u);
  }
}

TEST(CollectorEmptyTest, FailedListingKeepsTheSlotAndPassesTheErrorOn) {
  ScriptedRunner runner;
  runner.fail("virsh --readonly list --all --uuid --name", "exit status 1");
  MetricsCache cache;
  InventorySlot slot;  // never stored: stays absent
  ScopedLogCapture log;
  runKVMCollectorCycle(runner, cache, slot);
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "🔍 Found virsh at: /usr/bin/virsh",
                "❌ Failed to run 'virsh list --all --uuid --name': exit status 1",
                "⚠️  KVM collector: incomplete collection, retaining previous data: exit status 1",
            }));
}

}  // namespace
}  // namespace kvmd
