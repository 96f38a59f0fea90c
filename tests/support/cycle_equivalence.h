// One collection cycle in batches (or through a kept session) against one run
// by run, on the same host:
// what the daemon reports (every record, every log line) must not depend on
// how it talked to virsh. The two cycles run one after the other, so a live
// domain's counters may have grown between them; nothing else may differ.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/log_capture.h"
#include "kvm-daemon/kvm/collector.h"
#include "kvm-daemon/runner/command_runner.h"

namespace kvmd::test {

struct CycleResult {
  Result<std::vector<KVMInstance>> records;
  std::vector<std::string> log;
};

// One cycle with a CPU usage cache of its own (both cycles take their first
// reading) and its log lines; through `session` when one is given.
inline CycleResult collectCycle(CommandRunner& runner, CollectorSettings settings, bool batched,
                                VirshSession* session = nullptr) {
  if (!batched) {
    settings.batching = VirshBatching::kRunByRun;
  } else if (settings.batching == VirshBatching::kRunByRun) {
    settings.batching = VirshBatching::kTwoAtATime;
  }
  MetricsCache cache;
  ScopedLogCapture capture;
  CycleResult c{getKVMInstances(runner, cache, settings, session), {}};
  c.log = capture.lines();
  return c;
}

// The statistics tool's duration line: its text up to the figure.
inline constexpr std::string_view kStatsDuration = "✅ kvm-stats completed in ";
// A domain's line of the tool's figures: its text up to the figures.
inline constexpr std::string_view kStatsApplied = "📊 Applying kvm-stats for VM ";
inline constexpr std::string_view kStatsFigures = ": CPU=";

inline std::string_view upToFigures(std::string_view line) {
  return line.substr(0, line.find(kStatsFigures));
}

// A record of `later` against the same domain's record of `earlier`. CPU time
// and the byte counters may only have grown. `liveFigures`: figures sampled
// over an interval (the statistics tool's CPU usage, memory and rates, and
// the log line that shows them) may differ; each must still make sense.
inline void expectSameRecord(const KVMInstance& earlier, const KVMInstance& later,
                             bool liveFigures) {
  SCOPED_TRACE("domain \"" + earlier.name + "\" " + earlier.uuid);
  EXPECT_EQ(later.name, earlier.name);
  EXPECT_EQ(later.uuid, earlier.uuid);
  EXPECT_EQ(later.state, earlier.state);
  EXPECT_EQ(later.maxMemory, earlier.maxMemory);
  EXPECT_EQ(later.vcpus, earlier.vcpus);
  EXPECT_EQ(later.libvirtXML, earlier.libvirtXML);
  EXPECT_LE(earlier.cpuTime, later.cpuTime);
  EXPECT_LE(earlier.diskRead, later.diskRead);
  EXPECT_LE(earlier.diskWrite, later.diskWrite);
  EXPECT_LE(earlier.netRX, later.netRX);
  EXPECT_LE(earlier.netTX, later.netTX);
  const bool running = earlier.state == "running";
  if (!running) {
    // No counters for a domain that does not run (the test driver's CPU time
    // moves on for every domain).
    EXPECT_EQ(later.diskRead + later.diskWrite + later.netRX + later.netTX, 0u);
  }
  if (liveFigures && running) {
    for (double v :
         {later.cpuUsage, later.memoryUsage, later.diskUsage, later.netRXMbps, later.netTXMbps}) {
      EXPECT_TRUE(std::isfinite(v) && v >= 0) << v;
    }
    EXPECT_LE(later.memory, later.maxMemory);
    return;
  }
  EXPECT_EQ(later.cpuUsage, earlier.cpuUsage);
  EXPECT_EQ(later.memory, earlier.memory);
  EXPECT_EQ(later.memoryUsage, earlier.memoryUsage);
  EXPECT_EQ(later.diskUsage, earlier.diskUsage);
  EXPECT_EQ(later.netRXMbps, earlier.netRXMbps);
  EXPECT_EQ(later.netTXMbps, earlier.netTXMbps);
}

inline void expectSameCycle(const CycleResult& earlier, const CycleResult& later,
                            bool liveFigures) {
  ASSERT_TRUE(earlier.records.has_value()) << earlier.records.error().message();
  ASSERT_TRUE(later.records.has_value()) << later.records.error().message();
  ASSERT_EQ(later.records->size(), earlier.records->size());
  for (size_t i = 0; i < earlier.records->size(); ++i) {
    expectSameRecord((*earlier.records)[i], (*later.records)[i], liveFigures);
  }
  ASSERT_EQ(later.log.size(), earlier.log.size())
      << "earlier:\n"
      << testing::PrintToString(earlier.log) << "\nlater:\n"
      << testing::PrintToString(later.log);
  for (size_t i = 0; i < earlier.log.size(); ++i) {
    const std::string& a = earlier.log[i];
    const std::string& b = later.log[i];
    if (a.starts_with(kStatsDuration) && b.starts_with(kStatsDuration)) continue;
    if (liveFigures && a.starts_with(kStatsApplied)) {
      EXPECT_EQ(upToFigures(b), upToFigures(a)) << "log line " << i;
      continue;
    }
    EXPECT_EQ(b, a) << "log line " << i;
  }
}

}  // namespace kvmd::test
