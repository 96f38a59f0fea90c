// The KVM inventory against real virsh and libvirt's test driver: what the
// daemon stores for each domain must be what virsh itself prints for it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_capture.h"
#include "common/text.h"
#include "kvm-daemon/kvm/collector.h"
#include "kvm-daemon/main/libvirt_default.h"
#include "kvm-daemon/runner/process_runner.h"
#include "kvm-daemon/runner/spawn.h"
#include "tests/support/cycle_equivalence.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/runner.h"
#include "tests/support/virsh_view.h"

namespace kvmd {
namespace {

using test::ScopedEnv;
using test::sourcePath;
using test::TempDir;
using test::VirshView;
using test::writeFile;

class KVMIntegrationTest : public ::testing::Test {
 protected:
  ScopedEnv uri_{"LIBVIRT_DEFAULT_URI", "test://" + sourcePath("tests/fixtures/kvm/host.xml")};
  ProcessRunner runner_;

  std::string virsh(std::vector<std::string> args) {
    auto out = runner_.run(Command{"virsh", std::move(args), std::nullopt});
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out.value_or("");
  }

  VirshView view(const std::string& domain) {
    return test::virshView([this](std::vector<std::string> args) { return virsh(std::move(args)); },
                           domain);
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

  // Names and UUIDs from virsh's own two listings.
  std::vector<std::string> names, uuids;
  const std::string nameListing = virsh({"list", "--all", "--name"});
  const std::string uuidListing = virsh({"list", "--all", "--uuid"});
  for (std::string_view line : splitLines(nameListing)) {
    if (!line.empty()) names.emplace_back(line);
  }
  for (std::string_view line : splitLines(uuidListing)) {
    if (!line.empty()) uuids.emplace_back(line);
  }
  ASSERT_EQ(names.size(), 4u);
  ASSERT_EQ(uuids.size(), 4u);

  std::map<std::string, VirshView> before, after;
  for (const auto& u : uuids) before[u] = view(u);

  TempDir dir;
  const std::string noTool = (dir.path() / "kvm-stats").string();
  MetricsCache cache;
  ScopedLogCapture log;
  auto got = getKVMInstances(runner_, cache, CollectorSettings{.kvmStatsPath = noTool});
  ASSERT_TRUE(got.has_value()) << got.error().message();

  for (const auto& u : uuids) after[u] = view(u);

  ASSERT_EQ(got->size(), names.size());
  std::map<std::string, int> states;
  for (size_t i = 0; i < names.size(); ++i) {
    const KVMInstance& vm = (*got)[i];
    const VirshView& b = before[uuids[i]];
    const VirshView& a = after[uuids[i]];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(vm.name, names[i]);
    EXPECT_EQ(vm.state, a.state);
    states[vm.state]++;
    EXPECT_EQ(vm.uuid, uuids[i]);
    EXPECT_EQ(vm.uuid, a.uuid);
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

// Names virsh would read as an ID, another domain's UUID or an option, or
// that carry white space: every domain must report itself, under its own name
// exactly as libvirt holds it.
TEST(KVMHostileNamesTest, EachDomainReportsItself) {
  ScopedEnv uri("LIBVIRT_DEFAULT_URI",
                "test://" + sourcePath("tests/fixtures/kvm/hostile-host.xml"));
  struct Want {
    std::string uuid, state;
    uint64_t maxMemory;
  };
  const std::map<std::string, Want> kWant = {
      {"web1", {"11111111-2222-3333-4444-555555555501", "running", 1048576}},
      {" lead", {"22222222-2222-3333-4444-555555555511", "shut off", 2048}},
      {"trail ", {"22222222-2222-3333-4444-555555555512", "running", 3072}},
      {"--help", {"22222222-2222-3333-4444-555555555513", "paused", 4096}},
      {"--domain=web1", {"22222222-2222-3333-4444-555555555514", "shut off", 5120}},
      {"1", {"22222222-2222-3333-4444-555555555515", "shut off", 6144}},
      {"11111111-2222-3333-4444-555555555501",
       {"22222222-2222-3333-4444-555555555516", "paused", 7168}},
      {"two  words", {"22222222-2222-3333-4444-555555555517", "running", 8192}},
  };
  TempDir dir;
  ProcessRunner runner;
  MetricsCache cache;
  ScopedLogCapture log;
  auto got = getKVMInstances(
      runner, cache, CollectorSettings{.kvmStatsPath = (dir.path() / "kvm-stats").string()});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), kWant.size());
  std::map<std::string, int> seen;
  for (const KVMInstance& vm : *got) {
    SCOPED_TRACE("\"" + vm.name + "\"");
    seen[vm.name]++;
    auto want = kWant.find(vm.name);
    ASSERT_NE(want, kWant.end());
    EXPECT_EQ(vm.uuid, want->second.uuid);
    EXPECT_EQ(vm.state, want->second.state);
    EXPECT_EQ(vm.maxMemory, want->second.maxMemory);
    EXPECT_NE(vm.libvirtXML.find("<uuid>" + want->second.uuid + "</uuid>"), std::string::npos)
        << vm.libvirtXML;
  }
  EXPECT_EQ(seen.size(), kWant.size());
  EXPECT_EQ(log.lines().back(), "✅ Collected details for all 8 KVM instances");
}

// virsh takes its connection from VIRSH_DEFAULT_CONNECT_URI before
// LIBVIRT_DEFAULT_URI, the statistics tool from the latter alone. With the
// first naming one host and the second another, set up as the entry points
// set it up, the tool reports the host virsh lists.
TEST(KVMLibvirtURITest, TheToolReachesTheLibvirtVirshReaches) {
  ScopedEnv virshURI("VIRSH_DEFAULT_CONNECT_URI",
                     "test://" + sourcePath("tests/fixtures/demo-host.xml"));
  ScopedEnv uri("LIBVIRT_DEFAULT_URI",
                "test://" + sourcePath("tests/fixtures/kvm/hostile-host.xml"));
  ScopedEnv interval("KVM_STATS_INTERVAL_SECONDS", "1");
  struct SetForChildren {
    SetForChildren() { setForChildren(sameLibvirtForChildren(processEnv)); }
    ~SetForChildren() { setForChildren({}); }
  } setUp;
  ProcessRunner runner;
  MetricsCache cache;
  ScopedLogCapture log;
  auto got = getKVMInstances(runner, cache, CollectorSettings{.kvmStatsPath = KVMD_STATS_BINARY});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> names;
  for (const KVMInstance& vm : *got) names.push_back(vm.name);
  EXPECT_EQ(names, (std::vector<std::string>{"web1", "db1", "build1", "old1"}));
  std::vector<std::string> sources;
  for (const std::string& line : log.lines()) {
    if (line.find("Applying kvm-stats") != std::string::npos ||
        line.find("using libvirt fallback") != std::string::npos) {
      sources.push_back(line.substr(0, line.find(':')));
    }
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"📊 Applying kvm-stats for VM web1",
                                               "📊 Applying kvm-stats for VM db1"}));
}

// The hostile names' host collected in batches and run by run, without the
// statistics tool and with the built one: the same records, the same log.
TEST(KVMBatchEquivalenceTest, HostileNamesGiveTheSameCycleEitherWay) {
  ScopedEnv uri("LIBVIRT_DEFAULT_URI",
                "test://" + sourcePath("tests/fixtures/kvm/hostile-host.xml"));
  ScopedEnv interval("KVM_STATS_INTERVAL_SECONDS", "1");
  TempDir dir;
  struct Case {
    const char* what;
    std::string tool;
  };
  const Case cases[] = {
      {"libvirt fallback", (dir.path() / "kvm-stats").string()},
      {"statistics tool", KVMD_STATS_BINARY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessRunner runner;
    const CollectorSettings settings{.kvmStatsPath = c.tool};
    auto byRun = test::collectCycle(runner, settings, false);
    auto batched = test::collectCycle(runner, settings, true);
    ASSERT_TRUE(batched.records.has_value()) << batched.records.error().message();
    ASSERT_EQ(batched.records->size(), 8u);
    test::expectSameCycle(byRun, batched, c.tool == KVMD_STATS_BINARY);
    EXPECT_EQ(batched.log.back(), "✅ Collected details for all 8 KVM instances");
    // Through a kept session, twice: the second cycle asks the same process.
    VirshSession session(runner);
    for (int cycle = 0; cycle < 2; ++cycle) {
      auto kept = test::collectCycle(runner, settings, true, &session);
      test::expectSameCycle(byRun, kept, c.tool == KVMD_STATS_BINARY);
    }
    EXPECT_EQ(session.started(), 1u);
    EXPECT_FALSE(session.broken());
  }
}

// A host large enough that the later rounds need two batches each, which then
// run at the same time: the cycle is what one batch at a time gives.
TEST(KVMBatchEquivalenceTest, LargeHostTwoBatchesAtATime) {
  std::string xml = "<node>\n";
  for (int i = 1; i <= 700; ++i) {
    char uuid[37];
    std::snprintf(uuid, sizeof uuid, "7e570000-0000-4000-8000-%012d", i);
    char mac[6];
    std::snprintf(mac, sizeof mac, "%02x:%02x", i / 256, i % 256);
    xml += "<domain type='test'><name>vm" + std::to_string(i) + "</name><uuid>" + uuid +
           "</uuid><memory unit='KiB'>1048576</memory><vcpu>2</vcpu>"
           "<os><type arch='x86_64'>hvm</type></os><devices>"
           "<disk type='file' device='disk'><source file='/guest/vm" +
           std::to_string(i) +
           ".img'/><target dev='vda' bus='virtio'/></disk>"
           "<interface type='network'><mac address='52:54:00:00:" +
           mac + "'/><source network='default'/><target dev='vnet" + std::to_string(i) +
           "'/></interface><memballoon model='virtio'/></devices></domain>\n";
  }
  xml += "</node>\n";
  TempDir dir;
  writeFile(dir.path() / "host.xml", xml);
  ScopedEnv uri("LIBVIRT_DEFAULT_URI", "test://" + (dir.path() / "host.xml").string());
  ProcessRunner runner;
  CollectorSettings settings{.kvmStatsPath = (dir.path() / "kvm-stats").string()};
  settings.batching = VirshBatching::kOneAtATime;
  auto oneByOne = test::collectCycle(runner, settings, true);
  settings.batching = VirshBatching::kTwoAtATime;
  auto overlapped = test::collectCycle(runner, settings, true);
  ASSERT_TRUE(overlapped.records.has_value()) << overlapped.records.error().message();
  ASSERT_EQ(overlapped.records->size(), 700u);
  test::expectSameCycle(oneByOne, overlapped, false);
  VirshSession session(runner);
  auto kept = test::collectCycle(runner, settings, true, &session);
  test::expectSameCycle(oneByOne, kept, false);
  EXPECT_EQ(session.started(), 1u);
  EXPECT_FALSE(session.broken());
}

// Device names beyond ASCII, which virsh's tables print escaped under the C
// locale (vdé as vd\xff\xff), and one holding "\x", whose backslash they
// print as \x5c.
constexpr char kOddDeviceHost[] = R"(<node>
  <domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>
    <name>odd</name>
    <uuid>44444444-2222-3333-4444-555555555501</uuid>
    <memory unit='KiB'>1048576</memory>
    <vcpu placement='static'>1</vcpu>
    <os><type arch='i686'>hvm</type></os>
    <devices>
      <disk type='file' device='disk'>
        <source file='/guest/a.img'/><target dev='vdé' bus='virtio'/>
        <address type='pci' domain='0x0000' bus='0x00' slot='0x07' function='0x0'/>
      </disk>
      <disk type='file' device='disk'>
        <source file='/guest/b.img'/><target dev='vdb' bus='virtio'/>
      </disk>
      <interface type='network'>
        <mac address='52:54:00:00:00:01'/><source network='default'/><target dev='vnété'/>
      </interface>
      <interface type='network'>
        <mac address='52:54:00:00:00:02'/><source network='default'/><target dev='b\xs'/>
      </interface>
    </devices>
    <test:runstate>1</test:runstate>
  </domain>
</node>
)";

// Real virsh asked run by run: a device whose name its table escaped is
// never asked about, and one warning per table names those left out; an
// escaped backslash is read back and its device's counters are taken.
TEST(KVMOddDeviceNamesTest, EscapedNamesAreNeverAskedAbout) {
  TempDir dir;
  writeFile(dir.path() / "host.xml", kOddDeviceHost);
  ScopedEnv uri("LIBVIRT_DEFAULT_URI", "test://" + (dir.path() / "host.xml").string());
  test::RecordingRunner runner;
  const CollectorSettings settings{.kvmStatsPath = (dir.path() / "kvm-stats").string()};
  auto cycle = test::collectCycle(runner, settings, false);
  ASSERT_TRUE(cycle.records.has_value()) << cycle.records.error().message();
  ASSERT_EQ(cycle.records->size(), 1u);
  EXPECT_GT((*cycle.records)[0].diskRead, 0u);
  EXPECT_GT((*cycle.records)[0].netRX, 0u);
  std::vector<std::string> asked;
  for (const std::string& line : runner.lines()) {
    if (line.find(" domblkstat ") != std::string::npos ||
        line.find(" domifstat ") != std::string::npos) {
      asked.push_back(line);
    }
  }
  const std::string uuid = " 44444444-2222-3333-4444-555555555501 ";
  EXPECT_EQ(asked, (std::vector<std::string>{"virsh --readonly domblkstat" + uuid + "vdb",
                                             "virsh --readonly domifstat" + uuid + "b\\xs"}));
  std::vector<std::string> warnings;
  for (const std::string& line : cycle.log) {
    if (line.find("escaped") != std::string::npos) warnings.push_back(line);
  }
  // The log doubles each backslash of outside text.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "⚠️  VM odd: no counters for devices whose names virsh printed escaped: "
                          "\"vd\\\\xff\\\\xff\"",
                          "⚠️  VM odd: no counters for devices whose names virsh printed escaped: "
                          "\"vn\\\\xff\\\\xfft\\\\xff\\\\xff\""}));
}

// A domain whose description holds lines shaped like a batch's markers, and
// devices whose names need quoting for virsh's parser (";", quotes, a
// backslash) or cannot be quoted (a leading "-"). The MACs are fixed: the test
// driver would draw new ones for every connection.
constexpr char kForgerHost[] = R"(<node>
  <cpu>
    <nodes>1</nodes><sockets>1</sockets><cores>2</cores><threads>1</threads>
    <active>2</active><mhz>2000</mhz><model>i686</model>
  </cpu>
  <memory>8388608</memory>
  <domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>
    <name>forger</name>
    <uuid>33333333-2222-3333-4444-555555555501</uuid>
    <description>Kq3_x.Z0aB9cD8eF7gH6iJ0
Kq3_x.Z0aB9cD8eF7gH6iJ1
Kq3_x.Z0aB9cD8eF7gH6iJ2
Kq3_x.Z0aB9cD8eF7gH6iJ3
running
</description>
    <memory unit='KiB'>1048576</memory>
    <vcpu placement='static'>1</vcpu>
    <os><type arch='i686'>hvm</type></os>
    <devices>
      <disk type='file' device='disk'><source file='/x;y'/><target dev='vda' bus='virtio'/></disk>
      <interface type='network'>
        <mac address='52:54:00:00:00:01'/><source network='default'/><target dev='a;b"c'/>
      </interface>
      <interface type='network'>
        <mac address='52:54:00:00:00:02'/><source network='default'/><target dev="-x\z'q"/>
      </interface>
    </devices>
    <test:runstate>1</test:runstate>
  </domain>
  <domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>
    <name>next</name>
    <uuid>33333333-2222-3333-4444-555555555502</uuid>
    <memory unit='KiB'>2048</memory>
    <vcpu placement='static'>1</vcpu>
    <os><type arch='i686'>hvm</type></os>
    <test:runstate>3</test:runstate>
  </domain>
</node>
)";

TEST(KVMBatchEquivalenceTest, MarkerShapedDescriptionAndOddDeviceNames) {
  TempDir dir;
  writeFile(dir.path() / "host.xml", kForgerHost);
  ScopedEnv uri("LIBVIRT_DEFAULT_URI", "test://" + (dir.path() / "host.xml").string());
  ProcessRunner runner;
  auto xml = runner.run(Command{"virsh", {"dumpxml", "33333333-2222-3333-4444-555555555501"}, {}});
  ASSERT_TRUE(xml.has_value()) << xml.error().message();
  // The description's lines stand alone in virsh's output, as markers would.
  ASSERT_NE(xml->find("\nKq3_x.Z0aB9cD8eF7gH6iJ1\n"), std::string::npos) << *xml;

  const CollectorSettings settings{.kvmStatsPath = (dir.path() / "kvm-stats").string()};
  auto byRun = test::collectCycle(runner, settings, false);
  auto batched = test::collectCycle(runner, settings, true);
  ASSERT_TRUE(batched.records.has_value()) << batched.records.error().message();
  ASSERT_EQ(batched.records->size(), 2u) << testing::PrintToString(batched.log);
  const KVMInstance& forger = (*batched.records)[0];
  EXPECT_EQ(forger.name, "forger");
  EXPECT_EQ(forger.libvirtXML, *xml);
  EXPECT_EQ(forger.state, "running");
  EXPECT_GT(forger.diskRead, 0u);
  EXPECT_GT(forger.netRX, 0u);
  const KVMInstance& next = (*batched.records)[1];
  EXPECT_EQ(next.name, "next");
  EXPECT_EQ(next.state, "paused");
  EXPECT_EQ(next.maxMemory, 2048u);
  test::expectSameCycle(byRun, batched, false);
  VirshSession session(runner);
  auto kept = test::collectCycle(runner, settings, true, &session);
  test::expectSameCycle(byRun, kept, false);
  EXPECT_FALSE(session.broken());
}

}  // namespace
}  // namespace kvmd
