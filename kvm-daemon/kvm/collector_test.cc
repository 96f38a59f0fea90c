#include "kvm-daemon/kvm/collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "kvm-daemon/common/log.h"
#include "tests/fakes/fake_virsh.h"

namespace kvmd {
namespace {

using testing::FakeVirsh;
using testing::ScriptedRunner;
using testing::TempDir;
using testing::writeFile;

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
  CollectorSettings settings_{.statsToolPath = (dir_.path() / "no-kvm-stats").string()};
  ScopedLogCapture log_;

  void listDomains(const std::string& out) {
    writeFile(dir_.path() / "list_--all_--name.out", out);
  }
  void statsTool(const std::string& json) {
    auto path = dir_.path() / "kvm-stats";
    writeFile(path, "#!/bin/sh\ncat <<'JSON'\n" + json + "\nJSON\n");
    chmod(path.c_str(), 0755);
    settings_.statsToolPath = path.string();
  }
  std::string virshPath() const { return testing::sourcePath("tests/fakes/virsh"); }
};

TEST_F(CollectorTest, CompleteCycleInListedOrder) {
  // The shared list: blank lines, a trailing line feed and padded names.
  std::filesystem::remove(dir_.path() / "list_--all_--name.out");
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
  EXPECT_EQ(calls.front(), "list --all --name");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "list --all --name"), 1);
}

TEST_F(CollectorTest, StatisticsIndexedByNameLaterEntryWins) {
  listDomains("web1\ndb2\n");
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
  listDomains("web1\ngone\ndb2\n");
  SnapshotSlot slot;
  slot.set(previous());
  runKVMCollectorCycle(runner_, cache_, slot, settings_);

  auto kept = slot.get();
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].name, "previous");
  auto calls = fake_.calls();
  EXPECT_EQ(calls.back(), "dominfo db2");  // every name is tried
  auto lines = collectorLines(log_);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 3, lines.end()),
      (std::vector<std::string>{
          "⚠️  Warning: Could not get details for VM gone: exit status 1",
          "❌ PARTIAL DATA: collected 2/3 VMs, 1 failed: [gone] - NOT sending KVM data to "
          "prevent data loss",
          "⚠️  KVM collector: incomplete collection, retaining previous data: incomplete VM "
          "collection: got 2/3, failed VMs: [gone]",
      }));
}

TEST_F(CollectorTest, TwoFailedDomainsAreListedInOrder) {
  listDomains("gone\nweb1\nnoinfo\n");
  auto got = getKVMInstances(runner_, cache_, settings_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "incomplete VM collection: got 1/3, failed VMs: [gone noinfo]");
}

TEST_F(CollectorTest, CompleteListReplacesTheSlot) {
  listDomains("db2\n");
  SnapshotSlot slot;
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
  const std::string info = testing::readFile(FakeVirsh::fixtures() + "/dominfo_web1.out");
  ASSERT_NE(info.find("12.5s"), std::string::npos);
  auto cycle = [&](const std::string& listing, const std::string& cpuTime) {
    listDomains(listing);
    std::string changed = info;
    changed.replace(changed.find("12.5s"), 5, cpuTime);
    writeFile(dir_.path() / "dominfo_web1.out", changed);
    auto got = getKVMInstances(runner_, cache_, settings_);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.has_value() && !got->empty() ? got->front().cpuUsage : -1;
  };
  EXPECT_EQ(cycle("web1\n", "12.5s"), 0) << "first reading";
  EXPECT_GT(cycle("web1\n", "99.5s"), 0) << "listed again: measured";
  EXPECT_EQ(cycle("db2\n", "99.5s"), 0) << "db2's first reading";
  EXPECT_EQ(cycle("web1\n", "199.5s"), 0) << "came back: a first reading again";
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
    runner.answer("virsh list --all --name", " \n\n");
    MetricsCache cache;
    SnapshotSlot slot;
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
  runner.fail("virsh list --all --name", "exit status 1");
  MetricsCache cache;
  SnapshotSlot slot;  // never stored: stays absent
  ScopedLogCapture log;
  runKVMCollectorCycle(runner, cache, slot);
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "🔍 Found virsh at: /usr/bin/virsh",
          "❌ Failed to run 'virsh list --all --name': exit status 1",
          "⚠️  KVM collector: incomplete collection, retaining previous data: exit status 1",
      }));
}

}  // namespace
}  // namespace kvmd
