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

// The probes as a running domain without a statistics entry takes them: its
// facts scripted here (no vCPU count, so no CPU reading), its fallback
// answers by each test. The domain's UUID is "vm".
KVMInstance fallbackRecord(ScriptedRunner& runner, uint64_t maxMemory = 0) {
  runner.answer("virsh --readonly domstate vm", "running\n\n");
  runner.answer("virsh --readonly dominfo vm",
                "Max memory:     " + std::to_string(maxMemory) + " KiB\n\n");
  // Run by run, so that the runs show which questions were asked.
  Virsh virsh(runner, kVirshTimeLimit, /*batched=*/false);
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

TEST(MemoryInUseTest, GuestFiguresThenActualThenMaximum) {
  struct Case {
    const char* name;
    std::optional<std::string> first;   // nullopt: the run fails
    std::optional<std::string> second;  // nullopt: the run fails
    uint64_t maxMemory;
    uint64_t want;
    size_t runs;
  };
  const Case kCases[] = {
      {"available less unused", "available 400\nunused 100\n", {}, 9, 300, 1},
      {"either order, among other keys",
       "actual 1000\nunused 100\nrss 7\navailable 400\n",
       {},
       9,
       300,
       1},
      {"usable stands in for unused", "usable 150\navailable 400\n", {}, 9, 250, 1},
      {"unused after usable wins", "usable 150\nunused 100\navailable 400\n", {}, 9, 300, 1},
      {"usable after unused ignored", "unused 100\nusable 50\navailable 400\n", {}, 9, 300, 1},
      {"usable after a zero unused", "unused 0\nusable 500\navailable 800\n", {}, 9, 300, 1},
      {"no available: second run's actual", "unused 100\nactual 900\n", "unused 100\nactual 900\n",
       9, 900, 2},
      {"available 0: second run's actual", "available 0\nunused 0\n", "actual 700\n", 9, 700, 2},
      {"unused above available is no figure", "available 100\nunused 300\n", "actual 900\n", 9, 900,
       2},
      {"keys are case-sensitive", "Available 400\nUnused 100\n", "Actual 5\n", 64, 64, 2},
      {"unreadable values are skipped", "available 4o0\nunused 100\n", "actual x\nactual 64\n", 9,
       64, 2},
      {"first run fails", std::nullopt, "actual 512\n", 9, 512, 2},
      {"both runs fail", std::nullopt, std::nullopt, 2048, 2048, 2},
      {"both fail, no maximum known", std::nullopt, std::nullopt, 0, 0, 2},
      {"second run without actual", "", "rss 10\nactual\n", 4096, 4096, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    std::vector<Result<std::string>> answers;
    for (const auto& out : {c.first, c.second}) {
      if (out) {
        answers.emplace_back(*out);
      } else {
        answers.emplace_back(std::unexpected(Error("exit status 1")));
      }
    }
    runner.answers(kMemStat, answers);
    EXPECT_EQ(fallbackRecord(runner, c.maxMemory).memory, c.want);
    EXPECT_EQ(runner.count(kMemStat), c.runs);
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

TEST(BlockListingTest, ListingLinesThatAreNotDisksRunNothing) {
  ScriptedRunner runner;
  runner.answer("virsh --readonly domblklist vm --details",
                " Type   Device   Target   Source\n"
                "-----------------------------------\n"
                " - x vdz\n"
                " file   disk\n"
                " file   cdrom    -        /iso/boot.iso\n"
                " file   disk     vda      /img/a.qcow2\n"
                " block  disk     sdb\n"
                "\n");
  runner.answer("virsh --readonly domblkstat vm vda", "vda rd_bytes 100\nvda wr_bytes 10\n");
  runner.answer("virsh --readonly domblkstat vm sdb", "sdb rd_bytes 100\nsdb wr_bytes 20\n");
  KVMInstance vm = fallbackRecord(runner);
  EXPECT_EQ(vm.diskRead, 200u);
  EXPECT_EQ(vm.diskWrite, 30u);
  EXPECT_EQ(runsOf(runner, "virsh --readonly domblk"),
            (std::vector<std::string>{"virsh --readonly domblklist vm --details",
                                      "virsh --readonly domblkstat vm vda",
                                      "virsh --readonly domblkstat vm sdb"}));
}

TEST(BlockListingTest, FailedRunsAddNothing) {
  ScriptedRunner runner;
  runner.fail("virsh --readonly domblklist vm --details");
  KVMInstance none = fallbackRecord(runner);
  EXPECT_EQ(none.diskRead, 0u);
  EXPECT_EQ(none.diskWrite, 0u);

  ScriptedRunner one;
  one.answer("virsh --readonly domblklist vm --details", "file disk vda a\nfile disk vdb b\n");
  one.answer("virsh --readonly domblkstat vm vda", "vda rd_bytes 100\n");
  one.fail("virsh --readonly domblkstat vm vdb");
  EXPECT_EQ(fallbackRecord(one).diskRead, 100u);
}

TEST(InterfaceListingTest, ListingRules) {
  ScriptedRunner runner;
  runner.answer("virsh --readonly domiflist vm",
                " Interface   Type      Source    Model    MAC\n"
                "----------------------------------------------\n"
                " - network default virtio 52:54:00:00:00:09\n"
                " --- network default virtio 52:54:00:00:00:08\n"
                " vnet0       network   default   virtio   52:54:00:00:00:01\n"
                "   \n"
                "tap7\n");
  runner.answer("virsh --readonly domifstat vm vnet0", "vnet0 rx_bytes 512\nvnet0 tx_bytes 256\n");
  runner.answer("virsh --readonly domifstat vm tap7", "rx_bytes 8\ntx_bytes 4\n");
  KVMInstance vm = fallbackRecord(runner);
  EXPECT_EQ(vm.netRX, 520u);
  EXPECT_EQ(vm.netTX, 260u);
  EXPECT_EQ(runsOf(runner, "virsh --readonly domif"),
            (std::vector<std::string>{
                "virsh --readonly domiflist vm",
                // the rule under the heading is no interface; dashes with more
                // fields after them are a name like any other
                "virsh --readonly domifstat vm ---", "virsh --readonly domifstat vm vnet0",
                "virsh --readonly domifstat vm tap7"}));
}

// Under the C locale virsh's tables print a device named vdé as vd\xff\xff
// (as it did here for libvirt's test driver): no device has that name, so it
// is never asked about, and one line per table says which were left out. A
// backslash before an x, printed as \x5c, is a name's own.
TEST(DeviceListingTest, NamesVirshPrintedEscapedAreNeverAskedAbout) {
  ScriptedRunner runner;
  runner.answer("virsh --readonly domstate vm", "running\n\n");
  runner.answer("virsh --readonly dominfo vm", "Name:           web1\n\n");
  runner.answer("virsh --readonly domblklist vm --details",
                " Type   Device   Target       Source\n"
                "-----------------------------------------------------\n"
                " file   disk     vd\\xff\\xff   /guest/vm\\xff\\xff.img\n"
                " file   disk     vdb          /guest/b.img\n"
                "\n");
  runner.answer("virsh --readonly domiflist vm",
                " Interface             Type       Source   Model   MAC\n"
                "----------------------------------------------------------------------\n"
                " vn\\xff\\xfft\\xff\\xff   ethernet   -        -       52:54:00:00:00:01\n"
                " \\xff\\xff\\xffpu        ethernet   -        -       52:54:00:00:00:02\n"
                " b\\x5cxffs             ethernet   -        -       52:54:00:00:00:03\n"
                "\n");
  runner.answer("virsh --readonly domblkstat vm vdb", "vdb rd_bytes 100\nvdb wr_bytes 10\n");
  runner.answer("virsh --readonly domifstat vm b\\xffs",
                "b\\xffs rx_bytes 8\nb\\xffs tx_bytes 4\n");
  Virsh virsh(runner, kVirshTimeLimit, /*batched=*/false);
  MetricsCache cache;
  ScopedLogCapture log;
  auto vm = readOne(virsh, cache, ListedDomain{"vm", "web1"}, {});
  ASSERT_TRUE(vm.has_value()) << vm.error().message();
  EXPECT_EQ(vm->diskRead, 100u);
  EXPECT_EQ(vm->netRX, 8u);
  EXPECT_EQ(runsOf(runner, "virsh --readonly domblkstat"),
            (std::vector<std::string>{"virsh --readonly domblkstat vm vdb"}));
  EXPECT_EQ(runsOf(runner, "virsh --readonly domifstat"),
            (std::vector<std::string>{"virsh --readonly domifstat vm b\\xffs"}));
  std::vector<std::string> warnings;
  for (const std::string& line : log.lines()) {
    if (line.find("escaped") != std::string::npos) warnings.push_back(line);
  }
  // The log doubles each backslash of outside text.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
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
