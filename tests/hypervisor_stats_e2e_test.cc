// The built daemon with the built statistics tool installed where the daemon
// looks for it, on the real hypervisor of tests/hypervisor/setup.sh: the
// running guest's figures come from the tool, the paused and shut-off guests
// take no statistics path at all. Skipped unless KVMD_HYPERVISOR_URI is set
// (tests/support/hypervisor.h). The tool sits at /usr/bin/kvm-stats only while
// a test of this file runs (tests/support/installed_stats_tool.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/numbers.h"
#include "common/text.h"
#include "kvm-daemon/runner/process_runner.h"
#include "tests/panel/daemon_process.h"
#include "tests/panel/panel_server.h"
#include "tests/support/hypervisor_daemon.h"
#include "tests/support/installed_stats_tool.h"
#include "tests/support/virsh_output.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::isStored;

constexpr auto kDeadline = test::kHypervisorDeadline;

using test::rawNumber;
using test::rawStats;
using Raw = test::RawStats;

// Allocation over capacity of the disks reporting both, as a percentage.
double diskPercent(const Raw& r) {
  double allocation = 0, capacity = 0;
  for (uint64_t i = 0, n = rawNumber(r, "block.count"); i < n; ++i) {
    const std::string p = "block." + std::to_string(i) + ".";
    if (!r.contains(p + "allocation") || !r.contains(p + "capacity")) continue;
    allocation += static_cast<double>(rawNumber(r, p + "allocation"));
    capacity += static_cast<double>(rawNumber(r, p + "capacity"));
  }
  return capacity == 0 ? 0 : allocation / capacity * 100;
}

uint64_t netBytes(const Raw& r, const std::string& leaf) {
  uint64_t sum = 0;
  for (uint64_t i = 0, n = rawNumber(r, "net.count"); i < n; ++i) {
    sum += rawNumber(r, "net." + std::to_string(i) + "." + leaf);
  }
  return sum;
}

class HypervisorStatsE2ETest : public test::HypervisorDaemonTest {
 protected:
  void SetUp() override {
    HypervisorDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tool_.emplace(KVMD_STATS_BINARY);
    ASSERT_EQ(tool_->error(), "");
  }

  void TearDown() override { tool_.reset(); }

  Raw domstats(const std::string& uuid) {
    auto out = runner_.run(Command{"virsh", {"-c", uri(), "domstats", "--raw", uuid}, 60s});
    EXPECT_TRUE(out.has_value()) << "virsh domstats " << uuid << ": " << out.error().message();
    return rawStats(out.value_or(""));
  }

  std::string state(const std::string& name) {
    auto out = runner_.run(Command{"virsh", {"-c", uri(), "domstate", name}, 60s});
    EXPECT_TRUE(out.has_value()) << "virsh domstate " << name << ": " << out.error().message();
    return std::string(trim(out.value_or("")));
  }

  ProcessRunner runner_;
  std::optional<test::InstalledStatsTool> tool_;
};

TEST_F(HypervisorStatsE2ETest, ToolFiguresForTheRunningGuestOnly) {
  ASSERT_EQ(state("kvmd-run"), "running");
  ASSERT_EQ(state("kvmd-paused"), "paused");
  ASSERT_EQ(state("kvmd-off"), "shut off");
  const Raw before = domstats("kvmd-run");

  panel::PanelServer server;
  ASSERT_EQ(server.start(), "");
  auto daemon = startDaemon(server);
  // Two complete cycles, then a heartbeat sent after the second.
  ASSERT_TRUE(awaitStoredCycles(*daemon, 2)) << daemon->stderrText();
  ASSERT_TRUE(server.waitForRequests(server.requests().size() + 1, kDeadline));
  const std::vector<panel::RecordedRequest> requests = server.requests();
  const std::string log = daemon->stderrText();
  daemon->kill();
  const Raw after = domstats("kvmd-run");
  ASSERT_EQ(state("kvmd-run"), "running") << "the guest changed state during the run";

  // The log: the tool ran and was read at every cycle, and every cycle applied
  // its figures to the running guest once. No domain fell back: a paused or
  // shut-off one has no figures to take from anywhere.
  const std::vector<std::string> messages = panel::logMessages(log);
  size_t cycles = 0;
  int applied = 0;
  bool listed = false;
  for (const std::string& m : messages) {
    SCOPED_TRACE(m);
    EXPECT_EQ(m.find("using libvirt fallback"), std::string::npos);
    EXPECT_FALSE(m.starts_with("❌ Failed to run kvm-stats"));
    EXPECT_FALSE(m.starts_with("❌ Failed to parse kvm-stats output"));
    EXPECT_FALSE(m.starts_with("📊 Applying kvm-stats for VM kvmd-paused:"));
    EXPECT_FALSE(m.starts_with("📊 Applying kvm-stats for VM kvmd-off:"));
    if (m.starts_with("📋 Found ")) {
      listed = true;
      applied = 0;
    } else if (m.starts_with("📊 Applying kvm-stats for VM kvmd-run:")) {
      ++applied;
    } else if (isStored(m)) {
      EXPECT_TRUE(listed);
      EXPECT_EQ(applied, 1) << "cycle " << cycles;
      ++cycles;
    }
  }
  EXPECT_GE(cycles, 2u);
  EXPECT_GE(
      std::count_if(messages.begin(), messages.end(),
                    [](const std::string& m) { return m.starts_with("📈 kvm-stats returned "); }),
      2);
  if (HasFailure()) ADD_FAILURE() << log;

  // The heartbeats: every inventory carried came from a cycle with the tool.
  const double diskBefore = diskPercent(before), diskAfter = diskPercent(after);
  const uint64_t rxMoved = netBytes(after, "rx.bytes") - netBytes(before, "rx.bytes");
  const uint64_t txMoved = netBytes(after, "tx.bytes") - netBytes(before, "tx.bytes");
  size_t inventories = 0;
  double rxSeen = 0, txSeen = 0;
  for (const auto& req : requests) {
    json body = json::parse(req.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << req.body;
    const json& details = body["metrics"]["kvm_details"];
    if (!details.is_array()) continue;
    ++inventories;
    std::map<std::string, json> byName;
    for (const auto& vm : details) byName[vm["name"]] = vm;
    ASSERT_TRUE(byName.contains("kvmd-run") && byName.contains("kvmd-paused") &&
                byName.contains("kvmd-off"))
        << details.dump();

    const json& run = byName["kvmd-run"];
    SCOPED_TRACE(run.dump().substr(0, 600));
    // The allocation and capacity of its disks, which the guest does not grow:
    // what virsh read around the run, to the last bit or nearly.
    const double disk = run["disk_usage"];
    EXPECT_GT(disk, 0.0);
    EXPECT_GE(disk, std::min(diskBefore, diskAfter) * (1 - 1e-12));
    EXPECT_LE(disk, std::max(diskBefore, diskAfter) * (1 + 1e-12));
    // The rates are the tool's: numbers, finite, and zero when the NIC moved
    // no byte over the whole run.
    for (const auto& [key, moved, seen] : {std::tuple{"net_rx_mbps", rxMoved, &rxSeen},
                                           std::tuple{"net_tx_mbps", txMoved, &txSeen}}) {
      ASSERT_TRUE(run.contains(key) && run[key].is_number()) << key;
      const double rate = run[key];
      EXPECT_TRUE(std::isfinite(rate)) << key;
      EXPECT_GE(rate, 0.0) << key;
      if (moved == 0) {
        EXPECT_EQ(rate, 0.0) << key;
      }
      *seen = std::max(*seen, rate);
    }
    const double cpu = run["cpu_usage"];
    EXPECT_GE(cpu, 0.0);
    EXPECT_LE(cpu, 100.0);
    const double memory = run["memory_usage"];
    EXPECT_GT(memory, 0.0);
    EXPECT_LE(memory, 100.0);

    // No statistics path: none of the tool's figures, none of libvirt's.
    for (const char* name : {"kvmd-paused", "kvmd-off"}) {
      const json& vm = byName[name];
      SCOPED_TRACE(name);
      for (const char* key :
           {"disk_usage", "net_rx_mbps", "net_tx_mbps", "cpu_usage", "memory_usage"}) {
        EXPECT_EQ(vm[key], 0.0) << key;
      }
      for (const char* key : {"memory_kb", "net_rx_bytes", "net_tx_bytes"}) {
        EXPECT_EQ(vm[key], 0u) << key;
      }
    }
  }
  EXPECT_GE(inventories, 1u);
  // Whether the NIC moved at all: the guest's firmware sends only for some
  // 20 s after its boot, so on a guest up for longer both rates are zero.
  RecordProperty("nic_bytes_moved",
                 std::to_string(rxMoved) + " rx, " + std::to_string(txMoved) + " tx");
  RecordProperty("highest_rates_mbps",
                 std::to_string(rxSeen) + " rx, " + std::to_string(txSeen) + " tx");
}

}  // namespace
}  // namespace kvmd
