// The parsers on what virsh printed on a real libvirt daemon with QEMU guests
// (tests/fixtures/kvm/real, captured by tests/hypervisor/capture_fixtures.sh):
// tables with their heading, rule and leading spaces, a trailing blank line,
// dominfo's extra "Messages:" line for tainted guests, dommemstat without a
// guest balloon driver, and a shut-off domain without a "CPU time:" line.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "kvm-daemon/kvm/domain.h"
#include "kvm-daemon/kvm/virsh_readings.h"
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
      {"dominfo_kvmd-run.out", {49152, 1, 22'000'000'000, "kvmd-run", "running"}},
      {"dominfo_kvmd-paused.out", {32768, 1, 900'000'000, "kvmd-paused", "paused"}},
      // No "CPU time:" line when shut off.
      {"dominfo_kvmd-off.out", {32768, 1, 0, "kvmd-off", "shut off"}},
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
    EXPECT_EQ(got.state, c.want.state);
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
  EXPECT_EQ(parseBlockTargets(real("domblklist_kvmd-run_--details.out")).names,
            (std::vector<std::string>{"vda", "vdb"}));
  EXPECT_EQ(parseBlockTargets(real("domblklist_kvmd-off_--details.out")).names,
            (std::vector<std::string>{"vda"}));
  EXPECT_EQ(parseInterfaceNames(real("domiflist_kvmd-run.out")).names,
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

// The CPU time a dominfo prints moves between two captures; the rest may not.
std::string withoutCPUTime(const std::string& out) {
  return std::regex_replace(out, std::regex("CPU time: +[0-9.]+s\n"), "CPU time: -\n");
}

TEST(RealOutputsTest, EachSectionOfABatchIsWhatItsOwnRunPrints) {
  // The subcommands, in order, from the argument virsh was given.
  std::vector<std::string> subcommands;
  const std::string cmd = real("batch_kvmd.cmd");
  for (size_t from = 0; from < cmd.size();) {
    size_t end = cmd.find("; ", from);
    if (end == std::string::npos) end = cmd.find('\n', from);
    std::string part = cmd.substr(from, end - from);
    if (!part.starts_with("echo ")) subcommands.push_back(part);
    from = end + 2;
  }
  ASSERT_EQ(subcommands.size(), 12u);

  // The output between marker lines.
  const std::regex marker("kvmd-[0-9a-f]{32}-[0-9]+");
  std::vector<std::string> sections;
  const std::string out = real("batch_kvmd.out");
  for (size_t from = 0; from < out.size();) {
    size_t end = out.find('\n', from);
    std::string line = out.substr(from, end + 1 - from);
    if (std::regex_match(line.substr(0, line.size() - 1), marker)) {
      EXPECT_EQ(line, "kvmd-" + cmd.substr(10, 33) + std::to_string(sections.size()) + "\n");
      sections.emplace_back();
    } else {
      ASSERT_FALSE(sections.empty()) << "output before the first marker";
      sections.back() += line;
    }
    from = end + 1;
  }
  ASSERT_EQ(sections.size(), subcommands.size() + 1);
  EXPECT_EQ(sections.back(), "");  // the last marker ends the batch

  for (size_t i = 0; i + 1 < subcommands.size(); ++i) {
    SCOPED_TRACE(subcommands[i]);
    std::string key = subcommands[i];
    std::replace(key.begin(), key.end(), ' ', '_');
    EXPECT_EQ(withoutCPUTime(sections[i]), withoutCPUTime(real(key + ".out")));
  }
  // A failed subcommand: an empty line, its error on standard error, and
  // the batch went on; the status is the last subcommand's (an echo).
  EXPECT_EQ(subcommands.back(), "domstate kvmd-no-such-guest");
  EXPECT_EQ(sections[subcommands.size() - 1], "\n");
  EXPECT_EQ(real("batch_kvmd.err"), "error: failed to get domain 'kvmd-no-such-guest'\n");
  EXPECT_EQ(real("batch_kvmd.rc"), "0\n");
}

}  // namespace
}  // namespace kvmd
