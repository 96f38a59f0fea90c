// Killed children that do not end: left behind, counted, and reaped once
// they and their group have ended.
#include "kvm-daemon/runner/child_reaper.h"

#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "kvm-daemon/runner/live_children.h"
#include "kvm-daemon/runner/process_runner.h"
#include "tests/support/child_kernels.h"
#include "tests/support/process_runner_fixture.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;

using test::ProcessRunnerTest;

// A killed child that does not end (one in uninterruptible sleep ignores
// SIGKILL for as long as the kernel holds it) is left behind rather than
// waited for: the run fails as a killed run does, one warning names it, and
// the first run after it has ended reaps it. At the bound no program starts.
TEST_F(ProcessRunnerTest, KilledChildThatDoesNotEndIsLeftBehind) {
  ScopedLogCapture log;
  {
    test::KilledChildrenHeld kernel;
    ProcessRunner held(kernel);
    Command hung{"sleep", {"30"}, 10ms};
    auto r = held.run(hung);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "killed after exceeding the time limit of 10ms");
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string line = log.lines()[0];
    EXPECT_TRUE(line.starts_with("⚠️  Warning: \"sleep\" (pid ")) << line;
    EXPECT_TRUE(
        line.ends_with(") did not end within 500ms of being killed; left to be reaped "
                       "once it ends (1 waiting)"))
        << line;
    EXPECT_EQ(sweepLeftBehind(kernel), 1u);

    // An unbounded run killed for its output goes the same way.
    Command loud{"yes", {}, std::nullopt};
    loud.outputLimit = 1000;
    auto l = held.run(loud);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().message(), "output exceeded the limit of 1000 bytes");
    EXPECT_EQ(sweepLeftBehind(kernel), 2u);

    for (size_t i = 2; i < kMostLeftBehind; ++i) {
      auto again = held.run(hung);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().message(), "killed after exceeding the time limit of 10ms");
    }
    EXPECT_EQ(log.lines().size(), kMostLeftBehind);
    EXPECT_TRUE(log.lines().back().ends_with("(16 waiting)")) << log.lines().back();
    auto refused = held.run(Command{"true", {}, std::nullopt});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "not started: 16 killed programs have not ended yet");
  }
  // Ended at last: the next run reaps them all. A killed program takes a
  // moment to end, longer on a busy machine; each warning names one.
  for (const std::string& line : log.lines()) {
    const auto at = line.find("(pid ");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_TRUE(ended(std::stoi(line.substr(at + 5)))) << line;
  }
  auto r = runner_.run(Command{"true", {}, std::nullopt});
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(sweepLeftBehind(), 0u);
  EXPECT_EQ(liveChildCount(), 0);
  expectNoChildren();
}

// A killed run's group ends whole. A shell whose df hangs in a pipeline
// (uninterruptible sleep, as on a dead NFS mount) ends at once, the df does
// not: until it does, the run is left behind, named by the process that holds
// out and counted toward the limit, and its group stays in the table for the
// terminating signals; once it has ended, the next sweep reaps the shell.
TEST_F(ProcessRunnerTest, KilledGroupIsLeftBehindUntilItsLastProcessEnds) {
  ScopedLogCapture log;
  struct FirstLine final : OutputSink {
    std::string got;
    StreamStep take(std::string_view piece) override {
      got += piece;
      return got.find('\n') == std::string::npos ? StreamStep::more : StreamStep::stop;
    }
  } sink;
  {
    test::KilledGroupMembersHeld kernel;
    ProcessRunner held(kernel);
    Command cmd = shellCommand("sleep 300 & echo $!; wait");
    cmd.timeLimit = 1min;
    auto r = held.stream(cmd, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "stopped by its reader");
  }
  const std::string member = sink.got.substr(0, sink.got.find('\n'));
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{"⚠️  Warning: \"sleep\" (pid " + member +
                                ") did not end within 500ms of being killed; left to be reaped "
                                "once it ends (1 waiting)"}));
  EXPECT_EQ(sweepLeftBehind(), 1u);
  EXPECT_EQ(liveChildCount(), 1);

  ::kill(std::stoi(member), SIGKILL);
  for (int i = 0; i < 6000 && sweepLeftBehind() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sweepLeftBehind(), 0u);
  EXPECT_EQ(liveChildCount(), 0);
  expectNoChildren();
}

}  // namespace
}  // namespace kvmd
