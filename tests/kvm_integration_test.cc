// The KVM inventory against real virsh and libvirt's test driver: what the
// daemon stores for each domain must be what virsh itself prints for it.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kvm-daemon/common/command.h"
#include "kvm-daemon/common/log.h"
#include "kvm-daemon/common/text.h"
#include "kvm-daemon/kvm/collector.h"
#include "tests/fakes/fake_virsh.h"

namespace kvmd {
namespace {

using testing::ScopedEnv;
using testing::sourcePath;
using testing::TempDir;

// What virsh prints, read by the test on its own terms.
struct VirshView {
  std::string state, uuid, xml;
  uint64_t maxMemory = 0;
  int64_t vcpus = 0;
  uint64_t cpuTime = 0;
  uint64_t memory = 0;  // running domains only
  uint64_t rd = 0, wr = 0, rx = 0, tx = 0;
};

class KVMIntegrationTest : public ::testing::Test {
 protected:
  ScopedEnv uri_{"LIBVIRT_DEFAULT_URI", "test://" + sourcePath("tests/fixtures/kvm/host.xml")};
  ProcessRunner runner_;

  std::string virsh(std::vector<std::string> args) {
    auto out = runner_.run(Command{"virsh", std::move(args), std::nullopt});
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out.value_or("");
  }

  // The fields of the first line that starts with `label`.
  static std::vector<std::string> row(const std::string& out, std::string_view label) {
    for (std::string_view line : splitLines(out)) {
      if (trim(line).starts_with(label)) {
        auto f = splitFields(line);
        return {f.begin(), f.end()};
      }
    }
    return {};
  }

  // The rows of a virsh table below its dashed rule.
  static std::vector<std::vector<std::string>> tableRows(const std::string& out) {
    std::vector<std::vector<std::string>> rows;
    bool body = false;
    for (std::string_view line : splitLines(out)) {
      auto f = splitFields(line);
      if (f.empty()) continue;
      if (!body) {
        body = f[0].starts_with("---");
        continue;
      }
      rows.emplace_back(f.begin(), f.end());
    }
    return rows;
  }

  // "DEVICE KEY VALUE" lines: the value of `key`.
  static uint64_t counter(const std::string& out, std::string_view key) {
    for (std::string_view line : splitLines(out)) {
      auto f = splitFields(line);
      if (f.size() == 3 && f[1] == key) return std::stoull(std::string(f[2]));
    }
    ADD_FAILURE() << "no " << key << " in " << out;
    return 0;
  }

  VirshView view(const std::string& name) {
    VirshView v;
    v.state = std::string(trim(virsh({"domstate", name})));
    v.uuid = std::string(trim(virsh({"domuuid", name})));
    v.xml = virsh({"dumpxml", name});
    std::string info = virsh({"dominfo", name});
    v.maxMemory = std::stoull(row(info, "Max memory:").at(2));
    v.vcpus = std::stoll(row(info, "CPU(s):").at(1));
    std::string cpu = row(info, "CPU time:").at(2);
    v.cpuTime = static_cast<uint64_t>(std::stod(cpu.substr(0, cpu.size() - 1)) * 1e9);
    if (v.state != "running") return v;

    std::string mem = virsh({"dommemstat", name});
    auto available = row(mem, "available");
    auto unused = row(mem, "unused");
    v.memory =
        available.empty() ? v.maxMemory : std::stoull(available.at(1)) - std::stoull(unused.at(1));
    for (const auto& disk : tableRows(virsh({"domblklist", name, "--details"}))) {
      std::string stat = virsh({"domblkstat", name, disk.at(2)});
      v.rd += counter(stat, "rd_bytes");
      v.wr += counter(stat, "wr_bytes");
    }
    for (const auto& iface : tableRows(virsh({"domiflist", name}))) {
      std::string stat = virsh({"domifstat", name, iface.at(0)});
      v.rx += counter(stat, "rx_bytes");
      v.tx += counter(stat, "tx_bytes");
    }
    return v;
  }
};

// The test driver's CPU time and traffic counters grow with the clock, so those
// are checked between readings taken before and after the cycle.
#define EXPECT_BETWEEN(lo, v, hi) \
  do {                            \
    EXPECT_LE(lo, v);             \
    EXPECT_LE(v, hi);             \
  } while (0)

TEST_F(KVMIntegrationTest, InventoryMatchesWhatVirshPrints) {
  auto found = runner_.lookPath("virsh");
  ASSERT_TRUE(found.has_value()) << "virsh is needed: " << found.error().message();

  std::vector<std::string> names;
  const std::string listing = virsh({"list", "--all", "--name"});
  for (std::string_view line : splitLines(listing)) {
    if (!trim(line).empty()) names.emplace_back(trim(line));
  }
  ASSERT_EQ(names.size(), 4u);

  std::map<std::string, VirshView> before, after;
  for (const auto& n : names) before[n] = view(n);

  TempDir dir;
  const std::string noTool = (dir.path() / "kvm-stats").string();
  MetricsCache cache;
  ScopedLogCapture log;
  auto got = getKVMInstances(runner_, cache, CollectorSettings{.statsToolPath = noTool});
  ASSERT_TRUE(got.has_value()) << got.error().message();

  for (const auto& n : names) after[n] = view(n);

  ASSERT_EQ(got->size(), names.size());
  std::map<std::string, int> states;
  for (size_t i = 0; i < names.size(); ++i) {
    const KVMInstance& vm = (*got)[i];
    const VirshView& b = before[names[i]];
    const VirshView& a = after[names[i]];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(vm.name, names[i]);
    EXPECT_EQ(vm.state, a.state);
    states[vm.state]++;
    EXPECT_EQ(vm.uuid, a.uuid);
    EXPECT_FALSE(vm.uuid.empty());
    EXPECT_EQ(vm.libvirtXML, a.xml);
    EXPECT_EQ(vm.maxMemory, a.maxMemory);
    EXPECT_EQ(vm.vcpus, a.vcpus);
    EXPECT_BETWEEN(b.cpuTime, vm.cpuTime, a.cpuTime);
    EXPECT_EQ(vm.cpuUsage, 0.0);  // the cache's first reading
    if (vm.state == "running") {
      EXPECT_EQ(vm.memory, a.memory);
      EXPECT_DOUBLE_EQ(vm.memoryUsage,
                       100.0 * static_cast<double>(a.memory) / static_cast<double>(a.maxMemory));
      EXPECT_BETWEEN(b.rd, vm.diskRead, a.rd);
      EXPECT_BETWEEN(b.wr, vm.diskWrite, a.wr);
      EXPECT_BETWEEN(b.rx, vm.netRX, a.rx);
      EXPECT_BETWEEN(b.tx, vm.netTX, a.tx);
    } else {
      EXPECT_EQ(vm.memory, 0u);
      EXPECT_EQ(vm.diskRead, 0u);
      EXPECT_EQ(vm.netRX, 0u);
    }
  }
  EXPECT_EQ(states, (std::map<std::string, int>{{"running", 2}, {"paused", 1}, {"shut off", 1}}));

  // virsh prints its counters as "DEVICE KEY VALUE"; they must not sum to 0.
  const KVMInstance& web1 = (*got)[0];
  ASSERT_EQ(web1.name, "web1");
  EXPECT_GT(web1.diskRead, 0u);
  EXPECT_GT(web1.diskWrite, 0u);
  EXPECT_GT(web1.netRX, 0u);
  EXPECT_GT(web1.netTX, 0u);
  EXPECT_NE(web1.memory, web1.maxMemory);  // the guest's own figures were read

  auto lines = log.lines();
  EXPECT_EQ(lines.at(0), "🔍 Found virsh at: " + *found);
  EXPECT_EQ(lines.at(1), "📋 Found 4 VMs from virsh list");
  EXPECT_EQ(lines.at(2),
            "⚠️  kvm-stats binary not found at " + noTool + " - using libvirt fallback");
  EXPECT_EQ(lines.back(), "✅ Collected details for all 4 KVM instances");
}

}  // namespace
}  // namespace kvmd
