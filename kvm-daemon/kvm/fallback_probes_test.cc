/*
 * Checks the virsh fallback probes by feeding them command output and comparing both the numbers
 * returned and the commands run. Most tests script the answers through a ScriptedRunner handed to
 * a Virsh, so listing and statistics text go through the probe and its parsers together. The
 * summing parser is also called directly on line shapes, and the last test sends the same probes
 * through a ProcessRunner to a fake virsh. Run counts and command lists matter as much as the
 * totals, because a skipped line or an extra fallback run may leave the number unchanged.
 */
#include "kvm-daemon/kvm/fallback_probes.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/fake_virsh.h"
#include "tests/support/runner.h"

namespace kvmd {
namespace {

using test::FakeVirsh;
using test::ScriptedRunner;

// Both memory runs issue this same command, so a case tells them apart by answer order alone.
constexpr const char* kMemStat = "virsh dommemstat vm";

TEST(GetActualMemoryUsageTest, GuestFiguresThenActualThenMaximum) {
  struct Case {
    const char* name;
    std::optional<std::string> first;   // nullopt: the run fails
    std::optional<std::string> second;  // nullopt: the run fails
    uint64_t maxMemory;
    uint64_t want;
    size_t runs;
  };
  // With a maximum of 9, which no output in those rows contains, a result of 9 would show that the
  // probe fell through too far. In the zero-unused row, "usable" replaces the 0 because the parser
  // tests the value, not whether the key was seen: 800 - 500 = 300. In the row without
  // "available", that figure stays 0, the guest figures are refused and the second run supplies
  // 900.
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
        // An absent text becomes a failed run. One-run rows leave the second answer absent, and
        // the run count confirms that it was not needed.
        answers.emplace_back(std::unexpected(Error("exit status 1")));
      }
    }
    runner.answers(kMemStat, answers);
    Virsh virsh(runner);
    EXPECT_EQ(getActualMemoryUsage(virsh, "vm", c.maxMemory), c.want);
    EXPECT_EQ(runner.calls.size(), c.runs);
  }
}

TEST(SumCountersTest, WrittenAndRealLineShapes) {
  struct Case {
    const char* out;
    uint64_t read;
    uint64_t write;
  };
  // A key in the first field matches as a substring and takes the second field as its count; a key
  // in the second field must match exactly and takes the third. Both shapes add to the same sum,
  // hence 7 + 8 + 9 = 24. An unreadable count such as "abc" or "-1" adds nothing.
  const Case kCases[] = {
      {"rd_bytes 4096\nwr_bytes 1024\n", 4096, 1024},
      // virsh's own shape: device, key, count.
      {"vda rd_req 10\nvda rd_bytes 4096\nvda wr_req 3\nvda wr_bytes 1024\n", 4096, 1024},
      {"vda.rd_bytes 4096\n", 4096, 0},  // the key anywhere in the first field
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

TEST(GetBlockStatsTest, ListingLinesThatAreNotDisksRunNothing) {
  ScriptedRunner runner;
  // A disk needs three fields and a target other than "-". The heading, the dashed rule, the line
  // starting with "-", the two-field line and the empty cdrom all drop out, while sdb counts even
  // without a source.
  runner.answer("virsh domblklist vm --details",
                " Type   Device   Target   Source\n"
                "-----------------------------------\n"
                " - x vdz\n"
                " file   disk\n"
                " file   cdrom    -        /iso/boot.iso\n"
                " file   disk     vda      /img/a.qcow2\n"
                " block  disk     sdb\n"
                "\n");
  runner.answer("virsh domblkstat vm vda", "vda rd_bytes 100\nvda wr_bytes 10\n");
  runner.answer("virsh domblkstat vm sdb", "sdb rd_bytes 100\nsdb wr_bytes 20\n");
  Virsh virsh(runner);
  BlockStats stats = getBlockStats(virsh, "vm");
  EXPECT_EQ(stats.totalRead, 200u);
  EXPECT_EQ(stats.totalWrite, 30u);
  // The sums alone would not reveal a query for vdz that added nothing; the exact command list
  // does.
  EXPECT_EQ(runner.lines(),
            (std::vector<std::string>{"virsh domblklist vm --details", "virsh domblkstat vm vda",
                                      "virsh domblkstat vm sdb"}));
}

TEST(GetBlockStatsTest, FailedRunsAddNothing) {
  ScriptedRunner runner;
  // Without a listing there are no targets to ask about, so both totals keep their initial 0.
  runner.fail("virsh domblklist vm --details");
  Virsh virsh(runner);
  BlockStats none = getBlockStats(virsh, "vm");
  EXPECT_EQ(none.totalRead, 0u);
  EXPECT_EQ(none.totalWrite, 0u);

  ScriptedRunner one;
  one.answer("virsh domblklist vm --details", "file disk vda a\nfile disk vdb b\n");
  one.answer("virsh domblkstat vm vda", "vda rd_bytes 100\n");
  one.fail("virsh domblkstat vm vdb");
  Virsh virsh2(one);
  // The failure for vdb costs its own share and leaves the 100 already read from vda.
  EXPECT_EQ(getBlockStats(virsh2, "vm").totalRead, 100u);
}

TEST(GetNetworkInterfaceStatsTest, ListingRules) {
  ScriptedRunner runner;
  // Unlike a disk, an interface needs just one field, so the bare "tap7" counts. A lone "-" in
  // front is skipped even when more fields follow.
  runner.answer("virsh domiflist vm",
                " Interface   Type      Source    Model    MAC\n"
                "----------------------------------------------\n"
                " - network default virtio 52:54:00:00:00:09\n"
                " --- network default virtio 52:54:00:00:00:08\n"
                " vnet0       network   default   virtio   52:54:00:00:00:01\n"
                "   \n"
                "tap7\n");
  runner.answer("virsh domifstat vm vnet0", "vnet0 rx_bytes 512\nvnet0 tx_bytes 256\n");
  runner.answer("virsh domifstat vm tap7", "rx_bytes 8\ntx_bytes 4\n");
  Virsh virsh(runner);
  InterfaceStats stats = getNetworkInterfaceStats(virsh, "vm");
  // The two answers use different line shapes, yet add up: 512 + 8 received and 256 + 4 sent. The
  // run for "---" has no scripted answer and contributes nothing.
  EXPECT_EQ(stats.totalRX, 520u);
  EXPECT_EQ(stats.totalTX, 260u);
  EXPECT_EQ(runner.lines(),
            (std::vector<std::string>{
                "virsh domiflist vm",
                // the rule under the heading is no interface; dashes with more
                // fields after them are a name like any other
                "virsh domifstat vm ---", "virsh domifstat vm vnet0", "virsh domifstat vm tap7"}));
}

// The probes as the fake virsh program answers them with virsh's real shapes.
TEST(FallbackProbesTest, RunSequencesAgainstFakeVirsh) {
  FakeVirsh fake({FakeVirsh::fixtures()});
  ProcessRunner runner;
  Virsh virsh(runner);
  const std::string web1 = test::fixture::kWeb1.uuid;
  const std::string db2 = test::fixture::kDb2.uuid;
  const std::string bare = test::fixture::kBare.uuid;

  BlockStats disk = getBlockStats(virsh, web1);
  EXPECT_EQ(disk.totalRead, 4096u + 100u);
  EXPECT_EQ(disk.totalWrite, 1024u + 200u);
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"domblklist " + web1 + " --details",
                                      "domblkstat " + web1 + " vda", "domblkstat " + web1 + " vdb"}));

  // The log is emptied between probes so that the next expectation lists one probe's commands.
  fake.clearCalls();
  // vnet1's statistics run fails and adds nothing.
  InterfaceStats net = getNetworkInterfaceStats(virsh, web1);
  EXPECT_EQ(net.totalRX, 512u);
  EXPECT_EQ(net.totalTX, 256u);
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"domiflist " + web1, "domifstat " + web1 + " vnet0",
                                      "domifstat " + web1 + " vnet1"}));

  fake.clearCalls();
  // The three domains cover the three sources in turn: web1 gets 1048576 from a single run, db2
  // gets 1536 from its second run rather than the maximum of 2048, and bare ends at its maximum
  // after two runs.
  EXPECT_EQ(getActualMemoryUsage(virsh, web1, 4194304), 4194304u - 3145728u);
  EXPECT_EQ(getActualMemoryUsage(virsh, db2, 2048), 1536u);
  EXPECT_EQ(getActualMemoryUsage(virsh, bare, 8192), 8192u);
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"dommemstat " + web1, "dommemstat " + db2,
                                      "dommemstat " + db2, "dommemstat " + bare,
                                      "dommemstat " + bare}));
}

}  // namespace
}  // namespace kvmd
