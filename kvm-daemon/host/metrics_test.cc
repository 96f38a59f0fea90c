/*
 * Checks collectMetrics end to end through the real probe and parser code, with command output
 * that is scripted in all tests but the last, which runs programs from the host. A test scripts
 * the runner, starts capturing the log, takes one snapshot, then compares three things: the
 * fields, the warnings and the commands that ran. probeCommands holds the order a snapshot must
 * follow, and answerAll sets up a healthy host on which a test can replace single answers.
 */
#include "kvm-daemon/host/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/log_capture.h"
#include "common/numbers.h"
#include "kvm-daemon/host/probes.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/runner.h"

namespace kvmd {
namespace {

using test::commandLine;
using test::RecordingRunner;
using test::ScopedPath;
using test::ScriptedRunner;
using test::shell;
using test::ToolDir;

// Every expected warning starts with this; a test adds the probe's label, a colon and the error
// text. Two spaces follow the mark.
const std::string kWarn = std::string(kMarkWarn) + "  Warning: Could not get ";

// The first command of each probe, in snapshot order.
std::vector<Command> probeCommands() {
  // The order must match the calls in collectMetrics. The CPU fallback is not listed, because it
  // runs only when the sampling run fails.
  return {Command{"nproc", {}, std::nullopt},
          shell(kCPUModelSnippet),
          shell(kTotalMemorySnippet),
          shell(kTotalDiskSnippet),
          shell(kCPUSamplingSnippet),
          shell(kMemoryUsageSnippet),
          Command{"df", {"-h", "/"}, std::nullopt},
          shell(kNetworkSnippet),
          shell(kLoadAverageSnippet),
          shell(kUptimeSnippet)};
}

// Command lists are compared as lines of text, so a mismatch prints readably and the time limit
// the probes set need not be repeated in the expected lists.
std::vector<std::string> keys(const std::vector<Command>& cmds) {
  std::vector<std::string> out;
  for (const Command& c : cmds) out.push_back(commandLine(c));
  return out;
}

// A host where every probe answers.
void answerAll(ScriptedRunner& runner) {
  runner.answer(Command{"nproc", {}, std::nullopt}, "8\n");
  runner.answer(shell(kCPUModelSnippet), "AMD EPYC 7543 32-Core Processor\n");
  // In KiB: 16315404 / 1024 is 15933 with 12 left over, and the remainder is dropped.
  runner.answer(shell(kTotalMemorySnippet), "16315404\n");
  runner.answer(shell(kTotalDiskSnippet), "252\n");
  // bc prints no leading zero for a fraction, so the parser has to accept this form.
  runner.answer(shell(kCPUSamplingSnippet), ".50\n");
  runner.answer(shell(kMemoryUsageSnippet), "41.25\n");
  // The usage figure is the fifth field of the second line, 17% here.
  runner.answer(
      Command{"df", {"-h", "/"}, std::nullopt},
      std::string("Filesystem Size Used Avail Use% Mounted on\n/dev/vda 252G 16G 80G 17% /\n"));
  runner.answer(shell(kNetworkSnippet), "123456789 987654321\n");
  runner.answer(shell(kLoadAverageSnippet), "0.42\n");
  runner.answer(shell(kUptimeSnippet), "345.67\n");
}

TEST(CollectMetricsTest, FillsEveryFieldFromItsProbe) {
  ScriptedRunner runner;
  answerAll(runner);
  ScopedLogCapture log;

  SystemMetrics m = collectMetrics(runner, "node-7");

  EXPECT_TRUE(log.lines().empty());
  // Exactly ten commands: a sampling run that succeeds must not start the fallback.
  EXPECT_EQ(keys(runner.commands()), keys(probeCommands()));
  EXPECT_EQ(m.hostname, "node-7");
  EXPECT_EQ(m.cpuCores, 8);
  EXPECT_EQ(m.cpuModel, "AMD EPYC 7543 32-Core Processor");
  EXPECT_EQ(m.totalMemory, 15933u);
  EXPECT_EQ(m.totalDisk, 252u);
  EXPECT_EQ(m.cpuUsage, 0.5);
  EXPECT_EQ(m.memoryUsage, 41.25);
  EXPECT_EQ(m.diskUsage, 17);
  EXPECT_EQ(m.networkRX, 123456789u);
  EXPECT_EQ(m.networkTX, 987654321u);
  EXPECT_EQ(m.loadAverage, 0.42);
  // The uptime output is 345.67; the fraction is cut off, not rounded up.
  EXPECT_EQ(m.uptime, 345u);
  // collectMetrics leaves the inventory fields at their defaults.
  EXPECT_EQ(m.kvmInstances, 0);
  EXPECT_EQ(m.kvmDetails, nullptr);
}

TEST(CollectMetricsTest, TimestampIsTakenBeforeTheFirstProbe) {
  ScriptedRunner runner;
  answerAll(runner);
  std::optional<WallTime> firstRun;
  // The hook sees every command, but only the first call stores a time, which gives the upper
  // bound for the timestamp.
  runner.onRun = [&](const Command&) {
    if (!firstRun) firstRun = std::chrono::system_clock::now();
  };
  ScopedLogCapture log;

  WallTime before = std::chrono::system_clock::now();
  SystemMetrics m = collectMetrics(runner, "h");

  // Stops here if no command ran, since firstRun is dereferenced below.
  ASSERT_TRUE(firstRun);
  EXPECT_GE(m.timestamp, before);
  EXPECT_LE(m.timestamp, *firstRun);
}

TEST(CollectMetricsTest, EveryProbeFailingGivesZerosAndTenWarningsInOrder) {
  ScriptedRunner runner;
  const char* kNotFound = "exec: \"nproc\": executable file not found in $PATH";
  runner.answer(Command{"nproc", {}, std::nullopt}, std::unexpected(Error(kNotFound)));
  runner.answer(shell(kCPUModelSnippet), std::unexpected(Error("exit status 2")));
  // This run succeeds with nothing to read, so the failure comes from the parser and not from the
  // runner.
  runner.answer(shell(kTotalMemorySnippet), "");
  runner.answer(shell(kTotalDiskSnippet), std::unexpected(Error("signal: killed")));
  // Both CPU commands fail. The second error replaces the first, so the one CPU warning carries
  // status 3 and status 127 is never logged.
  runner.answer(shell(kCPUSamplingSnippet), std::unexpected(Error("exit status 127")));
  runner.answer(shell(kCPUFallbackSnippet), std::unexpected(Error("exit status 3")));
  runner.answer(shell(kMemoryUsageSnippet), std::unexpected(Error("exit status 4")));
  // With no second line to read, the disk parser gives its own error text.
  runner.answer(Command{"df", {"-h", "/"}, std::nullopt}, "");
  // The first counter parses, the second does not: both stay 0.
  runner.answer(shell(kNetworkSnippet), "123 x\n");
  runner.answer(shell(kLoadAverageSnippet), std::unexpected(Error("exit status 5")));
  runner.answer(shell(kUptimeSnippet), std::unexpected(Error("exit status 6")));
  ScopedLogCapture log;

  SystemMetrics m = collectMetrics(runner, "node-7");

  // Number errors are taken from parseUnsigned itself, so this list does not depend on their
  // wording.
  std::vector<std::string> want = {
      kWarn + "CPU cores: " + kNotFound,
      kWarn + "CPU model: exit status 2",
      kWarn + "total memory: " + parseUnsigned("").error().message(),
      kWarn + "total disk: signal: killed",
      kWarn + "CPU usage: exit status 3",
      kWarn + "memory usage: exit status 4",
      kWarn + "disk usage: unexpected df output",
      kWarn + "network stats: " + parseUnsigned("x").error().message(),
      kWarn + "load average: exit status 5",
      kWarn + "uptime: exit status 6",
  };
  EXPECT_EQ(log.lines(), want);

  std::vector<Command> wantCalls = probeCommands();
  // Positions 0 to 4 are nproc, model, memory, disk and sampling, so the fallback belongs at 5,
  // just before the memory usage command.
  wantCalls.insert(wantCalls.begin() + 5, shell(kCPUFallbackSnippet));
  EXPECT_EQ(keys(runner.commands()), keys(wantCalls));

  EXPECT_EQ(m.hostname, "node-7");
  // The time is taken before any probe runs, so it is set even when all of them fail.
  EXPECT_NE(m.timestamp, WallTime{});
  EXPECT_EQ(m.cpuCores, 0);
  // A failed run leaves the model empty; "Unknown CPU" stands only for a run that succeeded with
  // blank output.
  EXPECT_EQ(m.cpuModel, "");
  EXPECT_EQ(m.totalMemory, 0u);
  EXPECT_EQ(m.totalDisk, 0u);
  EXPECT_EQ(m.cpuUsage, 0);
  EXPECT_EQ(m.memoryUsage, 0);
  EXPECT_EQ(m.diskUsage, 0);
  EXPECT_EQ(m.networkRX, 0u);
  EXPECT_EQ(m.networkTX, 0u);
  EXPECT_EQ(m.loadAverage, 0);
  EXPECT_EQ(m.uptime, 0u);
}

// NaN or an infinity in a figure would leave the heartbeat unencodable; such a
// figure is reported as a failed probe and sent as 0.
TEST(CollectMetricsTest, NonFiniteFiguresAreWarnedAndZeroed) {
  ScriptedRunner runner;
  // The answers below replace those given here for the same commands; the rest stay healthy.
  answerAll(runner);
  runner.answer(shell(kCPUSamplingSnippet), "nan\n");
  // Scripted but never to be used: if the fallback ran, cpuUsage would be 3.25 instead of 0.
  runner.answer(shell(kCPUFallbackSnippet), "3.25\n");
  runner.answer(shell(kMemoryUsageSnippet), "inf\n");
  // The percent sign is stripped before parsing, which is why the warning quotes -Inf without it.
  runner.answer(
      Command{"df", {"-h", "/"}, std::nullopt},
      std::string("Filesystem Size Used Avail Use% Mounted on\n/dev/vda 1 1 0 -Inf% /\n"));
  runner.answer(shell(kLoadAverageSnippet), "NaN\n");
  ScopedLogCapture log;

  SystemMetrics m = collectMetrics(runner, "h");

  std::vector<std::string> want = {
      kWarn + "CPU usage: value is not a finite number: \"nan\"",
      kWarn + "memory usage: value is not a finite number: \"inf\"",
      kWarn + "disk usage: value is not a finite number: \"-Inf\"",
      kWarn + "load average: value is not a finite number: \"NaN\"",
  };
  EXPECT_EQ(log.lines(), want);
  EXPECT_EQ(runner.calls.size(), 10u);  // a bad sampling figure is no reason to fall back
  EXPECT_EQ(m.cpuUsage, 0);
  EXPECT_EQ(m.memoryUsage, 0);
  EXPECT_EQ(m.diskUsage, 0);
  EXPECT_EQ(m.loadAverage, 0);
  // A probe after the refused figures still delivers its value.
  EXPECT_EQ(m.uptime, 345u);
}

// Real programs, with nproc missing from PATH.
TEST(CollectMetricsTest, MissingNprocWarnsAndTheOtherProbesStillRun) {
  // The directory is declared before the ScopedPath that uses it, so it is destroyed after it.
  ToolDir dir;
  dir.linkProbeToolsExcept({"nproc"});
  ScopedPath path(dir.path());
  RecordingRunner runner;
  ScopedLogCapture log;

  SystemMetrics m = collectMetrics(runner, "h");

  std::vector<std::string> lines = log.lines();
  // Guards the access to lines[0]. Only the first warning is checked, because whether later probes
  // warn depends on the machine running the test.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], kWarn + "CPU cores: exec: \"nproc\": executable file not found in $PATH");
  EXPECT_EQ(m.cpuCores, 0);

  std::vector<Command> ran;
  for (const auto& c : runner.calls) {
    // The fallback runs only where the sampling snippet fails, for instance on a machine without
    // bc. Leaving it out makes the expected list the same on both kinds of machine.
    if (commandLine(c.cmd) != commandLine(shell(kCPUFallbackSnippet))) ran.push_back(c.cmd);
  }
  // nproc is in the list too: the runner records a command even when its program cannot be found.
  EXPECT_EQ(keys(ran), keys(probeCommands()));
  // Later probes that only read /proc give real figures.
  EXPECT_GT(m.totalMemory, 0u);
  EXPECT_GT(m.uptime, 0u);
}

}  // namespace
}  // namespace kvmd
