#include "kvm-daemon/kvm/virsh_readings.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/log.h"
#include "common/log_capture.h"
#include "kvm-daemon/kvm/collector.h"
#include "kvm-daemon/kvm/cpu_usage.h"
#include "kvm-daemon/kvm/domain.h"

#include "tests/support/fake_virsh.h"
#include "tests/support/read_one.h"
#include "tests/support/runner.h"

namespace kvmd {
namespace {

using test::readOne;

using test::FakeVirsh;
using test::ScriptedRunner;

constexpr const char* kMemStat = "virsh --readonly dommemstat vm";
constexpr const char* kCounters =
    "virsh --readonly domstats --raw --block --interface --list-running";

// The probes as a running domain without a statistics entry takes them: its
// facts scripted here (no vCPU count, so no CPU reading), its fallback
// answers by each test. The domain's UUID is "vm".
KVMInstance fallbackRecord(ScriptedRunner& runner, uint64_t maxMemory = 0) {
  runner.answer("virsh --readonly dominfo vm",
                "Name:           vm\nState:          running\n"
                "Max memory:     " +
                    std::to_string(maxMemory) + " KiB\n\n");
  // Run by run, so that the runs show which questions were asked.
  Virsh virsh(runner, kVirshTimeLimit, VirshBatching::kRunByRun);
  MetricsCache cache;
  ScopedLogCapture log;
  auto vm = readOne(virsh, cache, ListedDomain{"vm", "vm"}, {});
  EXPECT_TRUE(vm.has_value());
  return vm.value_or(KVMInstance{});
}

// The runs made so far that start with `prefix`, in order.
std::vector<std::string> runsOf(const ScriptedRunner& runner, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& l : runner.lines()) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

TEST(MemoryInUseTest, GuestFiguresThenActualThenMaximumFromOneRun) {
  struct Case {
    const char* name;
    std::optional<std::string> out;  // nullopt: the run fails
    uint64_t maxMemory;
    uint64_t want;
  };
  const Case kCases[] = {
      {"available less unused", "available 400\nunused 100\n", 9, 300},
      {"either order, among other keys", "actual 1000\nunused 100\nrss 7\navailable 400\n", 9, 300},
      {"usable stands in for unused", "usable 150\navailable 400\n", 9, 250},
      {"unused after usable wins", "usable 150\nunused 100\navailable 400\n", 9, 300},
      {"usable after unused ignored", "unused 100\nusable 50\navailable 400\n", 9, 300},
      {"usable after a zero unused", "unused 0\nusable 500\navailable 800\n", 9, 300},
      {"no available: actual", "unused 100\nactual 900\n", 9, 900},
      {"available 0: actual", "available 0\nunused 0\nactual 700\n", 9, 700},
      {"unused above available is no figure", "available 100\nunused 300\nactual 900\n", 9, 900},
      {"keys are case-sensitive", "Available 400\nUnused 100\nActual 5\n", 64, 64},
      {"unreadable values are skipped", "available 4o0\nunused 100\nactual x\nactual 64\n", 9, 64},
      {"the run fails", std::nullopt, 2048, 2048},
      {"it fails, no maximum known", std::nullopt, 0, 0},
      {"no readable actual", "rss 10\nactual\n", 4096, 4096},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    if (c.out) {
      runner.answer(kMemStat, *c.out);
    } else {
      runner.fail(kMemStat);
    }
    EXPECT_EQ(fallbackRecord(runner, c.maxMemory).memory, c.want);
    // Both stages are read from the one answer.
    EXPECT_EQ(runner.count(kMemStat), 1u);
  }
}

TEST(SumCountersTest, WrittenAndRealLineShapes) {
  struct Case {
    const char* out;
    uint64_t read;
    uint64_t write;
  };
  const Case kCases[] = {
      {"rd_bytes 4096\nwr_bytes 1024\n", 4096, 1024},
      // virsh's own shape: device, key, count.
      {"vda rd_req 10\nvda rd_bytes 4096\nvda wr_req 3\nvda wr_bytes 1024\n", 4096, 1024},
      {"vda.rd_bytes 4096\n", 4096, 0},  // the key anywhere in the first field
      // Devices named after counters: the name column is never the key.
      {"rd_bytes0 rd_bytes 3\nrd_bytes0 wr_bytes 7\nwr_bytes rd_bytes 5\nwr_bytes wr_bytes 9\n"
       "x_rd_bytes_y rd_req 11\n",
       8, 16},
      {"x y rd_bytes 4096\n", 0, 0},     // nor third field, nor anything later
      {"vda rd_bytes\n", 0, 0},          // no count
      {"vda rd_bytes_total 5\n", 0, 0},  // the second field must be the key itself
      {"rd_bytes abc\nvda wr_bytes -1\n", 0, 0},
      {"rd_bytes 7\nrd_bytes 8\nvda rd_bytes 9\n", 24, 0},
      {"rd_bytes 18446744073709551615\nrd_bytes 2\n", 1, 0},  // sums wrap around
      {"", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.out);
    CounterSums sums = sumCounters(c.out, "rd_bytes", "wr_bytes");
    EXPECT_EQ(sums.first, c.read);
    EXPECT_EQ(sums.second, c.write);
  }
}

// The running domains' counters come from one bulk call, summed over each
// domain's devices; a device without a figure, a domain absent from the
// answer (it stopped) or a failed call add nothing.
TEST(BulkCountersTest, SummedOverTheDevicesOfEachDomain) {
  struct Case {
    const char* name;
    std::optional<std::string> out;  // nullopt: the run fails
    uint64_t read, write, rx, tx;
  };
  const Case kCases[] = {
      {"two disks and two interfaces",
       "Domain: 'vm'\n  block.count=2\n  block.0.name=vda\n  block.0.rd.bytes=100\n"
       "  block.0.wr.bytes=10\n  block.1.name=sdb\n  block.1.rd.bytes=100\n  block.1.wr.bytes=20\n"
       "  net.count=2\n  net.0.name=vnet0\n  net.0.rx.bytes=512\n  net.0.tx.bytes=256\n"
       "  net.1.name=tap7\n  net.1.rx.bytes=8\n  net.1.tx.bytes=4\n\n",
       200, 30, 520, 260},
      {"a disk without media and an interface without figures",
       "Domain: 'vm'\n  block.count=2\n  block.0.name=hdc\n  block.1.name=vda\n"
       "  block.1.rd.bytes=100\n  net.count=1\n  net.0.name=vnet0\n\n",
       100, 0, 0, 0},
      {"another domain's record only", "Domain: 'other'\n  block.0.rd.bytes=100\n\n", 0, 0, 0, 0},
      {"the call fails", std::nullopt, 0, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    if (c.out) {
      runner.answer(kCounters, *c.out);
    } else {
      runner.fail(kCounters);
    }
    KVMInstance vm = fallbackRecord(runner);
    EXPECT_EQ(vm.diskRead, c.read);
    EXPECT_EQ(vm.diskWrite, c.write);
    EXPECT_EQ(vm.netRX, c.rx);
    EXPECT_EQ(vm.netTX, c.tx);
    EXPECT_EQ(runner.count(kCounters), 1u);
    EXPECT_EQ(runsOf(runner, "virsh --readonly domblk").size() +
                  runsOf(runner, "virsh --readonly domif").size(),
              0u);
  }
}

// Under the C locale virsh's tables print a device named vdé as vd\xff\xff
// (as it did here for libvirt's test driver): asked about by that name, virsh
// answered for no device, so such a device's counters were left out, one
// line per table saying which. The bulk call prints names as they are; the
// same devices are left out, with the same lines. A backslash is a name's own.
TEST(DeviceListingTest, NamesVirshPrintsEscapedAreLeftOut) {
  ScriptedRunner runner;
  runner.answer("virsh --readonly dominfo vm", "Name:           web1\nState:          running\n\n");
  runner.answer(kCounters,
                "Domain: 'web1'\n  block.count=2\n  block.0.name=vd\xc3\xa9\n  block.0.rd.bytes=7\n"
                "  block.1.name=vdb\n  block.1.rd.bytes=100\n  block.1.wr.bytes=10\n"
                "  net.count=3\n  net.0.name=vn\xc3\xa9t\xc3\xa9\n  net.0.rx.bytes=9\n"
                "  net.1.name=\xe4\xb8\xadpu\n  net.1.rx.bytes=9\n"
                "  net.2.name=b\\xffs\n  net.2.rx.bytes=8\n  net.2.tx.bytes=4\n\n");
  Virsh virsh(runner, kVirshTimeLimit, VirshBatching::kRunByRun);
  MetricsCache cache;
  ScopedLogCapture log;
  auto vm = readOne(virsh, cache, ListedDomain{"vm", "web1"}, {});
  ASSERT_TRUE(vm.has_value()) << vm.error().message();
  EXPECT_EQ(vm->diskRead, 100u);
  EXPECT_EQ(vm->netRX, 8u);
  std::vector<std::string> warnings;
  for (const std::string& line : log.lines()) {
    if (line.find("escaped") != std::string::npos) warnings.push_back(line);
  }
  // The log doubles each backslash of outside text.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "⚠️  VM web1: no counters for devices whose names virsh printed escaped: "
                          "\"vd\\\\xff\\\\xff\"",
                          "⚠️  VM web1: no counters for devices whose names virsh printed escaped: "
                          "\"vn\\\\xff\\\\xfft\\\\xff\\\\xff\", \"\\\\xff\\\\xff\\\\xffpu\""}));
}

// The probes as the fake virsh program answers them with virsh's real shapes.
TEST(VirshReadingsTest, FiguresFromFakeVirsh) {
  FakeVirsh fake({FakeVirsh::fixtures()});
  ProcessRunner runner;
  Virsh virsh(runner);
  MetricsCache cache;
  ScopedLogCapture log;
  auto web1 = readOne(virsh, cache, test::fixture::kWeb1, {});
  ASSERT_TRUE(web1.has_value()) << web1.error().message();
  EXPECT_EQ(web1->diskRead, 4096u + 100u);
  EXPECT_EQ(web1->diskWrite, 1024u + 200u);
  // vnet1's statistics run fails and adds nothing.
  EXPECT_EQ(web1->netRX, 512u);
  EXPECT_EQ(web1->netTX, 256u);
  EXPECT_EQ(web1->memory, 4194304u - 3145728u);
}

}  // namespace
}  // namespace kvmd
