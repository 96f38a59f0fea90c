// The parsers on what virsh printed on a real libvirt daemon with QEMU guests
// (tests/fixtures/kvm/real, captured by tests/hypervisor/capture_fixtures.sh):
// tables with their heading, rule and leading spaces, a trailing blank line,
// dominfo's extra "Messages:" line for tainted guests, dommemstat without a
// guest balloon driver, and a shut-off domain without a "CPU time:" line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvm-daemon/kvm/domain.h"
#include "kvm-daemon/kvm/fallback_probes.h"
#include "tests/support/files.h"

namespace kvmd {
namespace {

std::string real(const std::string& file) {
  return test::readFile(test::sourcePath("tests/fixtures/kvm/real/" + file));
}

TEST(RealOutputsTest, DomInfoOfEachState) {
  struct Case {
    const char* file;
    DomInfo want;
  };
  const Case cases[] = {
      {"dominfo_kvmd-run.out", {49152, 1, 22'000'000'000, "kvmd-run"}},
      {"dominfo_kvmd-paused.out", {32768, 1, 900'000'000, "kvmd-paused"}},
      {"dominfo_kvmd-off.out", {32768, 1, 0, "kvmd-off"}},  // no "CPU time:" line when shut off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string out = real(c.file);
    ASSERT_FALSE(out.empty());
    DomInfo got = parseDomInfo(out);
    EXPECT_EQ(got.maxMemory, c.want.maxMemory);
    EXPECT_EQ(got.vcpus, c.want.vcpus);
    EXPECT_EQ(got.cpuTime, c.want.cpuTime);
    EXPECT_EQ(got.name, c.want.name);
  }
}

TEST(RealOutputsTest, MemoryWithoutAGuestBalloonDriverIsTheActualFigure) {
  // Only actual, last_update and rss: no guest figures, so the "actual" one.
  for (const char* file : {"dommemstat_kvmd-run.out", "dommemstat_kvmd-paused.out"}) {
    SCOPED_TRACE(file);
    std::string out = real(file);
    EXPECT_EQ(parseGuestMemoryInUse(out), std::nullopt);
  }
  EXPECT_EQ(parseActualMemory(real("dommemstat_kvmd-run.out")), 49152u);
  EXPECT_EQ(parseActualMemory(real("dommemstat_kvmd-paused.out")), 32768u);
}

TEST(RealOutputsTest, DeviceTablesNameOnlyDevices) {
  EXPECT_EQ(parseBlockTargets(real("domblklist_kvmd-run_--details.out")),
            (std::vector<std::string>{"vda", "vdb"}));
  EXPECT_EQ(parseBlockTargets(real("domblklist_kvmd-off_--details.out")),
            (std::vector<std::string>{"vda"}));
  EXPECT_EQ(parseInterfaceNames(real("domiflist_kvmd-run.out")),
            (std::vector<std::string>{"vnet0"}));
}

TEST(RealOutputsTest, CountersOfDisksAndInterfaces) {
  struct Case {
    const char* file;
    const char* first;
    const char* second;
    uint64_t wantFirst, wantSecond;
  };
  // The other counters on the same lines (rd_req, rd_total_times, rx_packets...)
  // must not be added in.
  const Case cases[] = {
      {"domblkstat_kvmd-run_vda.out", "rd_bytes", "wr_bytes", 404992, 404480},
      {"domblkstat_kvmd-run_vdb.out", "rd_bytes", "wr_bytes", 404992, 0},
      {"domifstat_kvmd-run_vnet0.out", "rx_bytes", "tx_bytes", 1156, 2188},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CounterSums got = sumCounters(real(c.file), c.first, c.second);
    EXPECT_EQ(got.first, c.wantFirst);
    EXPECT_EQ(got.second, c.wantSecond);
  }
}

}  // namespace
}  // namespace kvmd
