// The process runner as its callers see it: how a run ends and what it
// yields, its limits, streamed runs, and two threads at once.
#include "kvm-daemon/runner/process_runner.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "common/go_format.h"
#include "tests/support/env.h"
#include "tests/support/process_runner_fixture.h"

namespace kvmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ProcessRunnerTest;
using test::ScopedEnv;
using test::timedOut;

TEST_F(ProcessRunnerTest, ExitStatusesAndSignals) {
  struct Case {
    const char* snippet;
    const char* error;  // nullptr: success
  };
  const Case kCases[] = {
      {"exit 0", nullptr},
      {"exit 1", "exit status 1"},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"echo partial; exit 2", "exit status 2"},
      {"kill -9 $$", "signal: killed"},
      {"kill -SEGV $$", "signal: segmentation fault"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -ABRT $$", "signal: aborted"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.snippet);
    auto r = runner_.run(shellCommand(c.snippet));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      // The program's own end, told by kind: a signal it met is not our limit.
      EXPECT_EQ(r.error().kind(), std::string_view(c.error).starts_with("exit status")
                                      ? ErrorKind::kExitStatus
                                      : ErrorKind::kSignal);
    }
  }
  expectNoChildren();
}

TEST_F(ProcessRunnerTest, NameWithSlashThatCannotStart) {
  std::string plain = writeFile("plain", "#!/bin/sh\necho no\n", 0644);
  std::string dir = dir_.string();
  struct Case {
    std::string program;
    std::string error;
  };
  const Case kCases[] = {
      {"/nonexistent-kvmd/usr/bin/kvm-stats",
       "fork/exec /nonexistent-kvmd/usr/bin/kvm-stats: no such file or directory"},
      {dir, "fork/exec " + dir + ": permission denied"},
      {plain, "fork/exec " + plain + ": permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.program);
    auto r = runner_.run(Command{c.program, {}, std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(runner_.lookPath(c.program).has_value());
  }
  expectNoChildren();
}

// Found on PATH but not startable: the failure names the file found.
TEST_F(ProcessRunnerTest, NameOnPathThatCannotStart) {
  std::string garbage = writeFile("bin/garbage",
                                  std::string("\x7f"
                                              "ELF\x01\x00junk",
                                              10),
                                  0755);
  std::string orphan = writeFile("bin/orphan", "#!/nonexistent-kvmd/interpreter\n", 0755);
  ScopedEnv env("PATH", (dir_ / "bin").c_str());
  struct Case {
    const char* name;
    std::string error;
  };
  const Case kCases[] = {
      {"garbage", "fork/exec " + garbage + ": exec format error"},
      {"orphan", "fork/exec " + orphan + ": no such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = runner_.run(Command{c.name, {}, std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  expectNoChildren();
}

TEST_F(ProcessRunnerTest, StdoutCapturedExactlyStderrKeptOut) {
  struct Case {
    const char* snippet;
    std::string out;
  };
  const Case kCases[] = {
      {"printf 'a\\nb'", "a\nb"},
      {"printf ''", ""},
      {"printf '\\000\\001\\377x\\n\\n'", std::string("\0\1\377x\n\n", 6)},
      {"echo out; echo err >&2; echo more", "out\nmore\n"},
      {"echo only-err >&2", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.snippet);
    auto r = runner_.run(shellCommand(c.snippet));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.out);
  }
}

// A run that waited for the group to end by itself would not end before the
// test's own time-out.
TEST_F(ProcessRunnerTest, TimeLimitKillsTheWholeGroup) {
  std::string pidFile = (dir_ / "grandchild").string();
  std::chrono::milliseconds limit;
  auto r = runUntilReady("sleep 1000 & echo $! > " + pidFile + "; sleep 1000", "grandchild", limit);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), killedAfter(limit));
  std::string pid = readFile("grandchild");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(ended(std::stoi(pid)));
  expectNoChildren();
}

// A streamed run says in its result, not only in its words, that the time
// limit ended it; each progress step gives the program the limit afresh. A
// loaded machine may keep a program silent for longer than it means to: a run
// cut short that way (killed only once silent for a whole limit) is run again
// with every time doubled; a kill any sooner is a fault.
TEST_F(ProcessRunnerTest, StreamTellsTheTimeLimitApart) {
  using SteadyClock = std::chrono::steady_clock;
  // Takes every piece as progress; keeps what came, and when the last did.
  struct Progress final : OutputSink {
    std::string got;
    SteadyClock::time_point last = SteadyClock::now();
    StreamStep take(std::string_view piece) override {
      got += piece;
      last = SteadyClock::now();
      return StreamStep::progress;
    }
  };
  struct Case {
    std::string snippet;  // SLEEP stands for 0.2 s, doubled with the limit
    std::chrono::milliseconds limit;
    bool timedOut;
    const char* error;  // empty: success; LIMIT stands for the limit
    const char* got;
  };
  const Case kCases[] = {
      // 0.8 s in all, never half a second without a word.
      {"for i in 1 2 3 4; do sleep SLEEP; echo $i; done", 500ms, false, "", "1\n2\n3\n4\n"},
      {"echo 1; sleep 1000", 500ms, true, "LIMIT", "1\n"},
      {"echo 1; exit 3", 60s, false, "exit status 3", "1\n"},
      {"echo killed after exceeding the time limit; exit 1", 60s, false, "exit status 1",
       "killed after exceeding the time limit\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.snippet);
    for (int scale = 1;; scale *= 2) {
      SCOPED_TRACE(scale);
      std::string snippet = c.snippet;
      if (auto at = snippet.find("SLEEP"); at != std::string::npos) {
        snippet.replace(at, 5, formatFixed1(0.2 * scale));
      }
      Command cmd = shellCommand(snippet);
      cmd.timeLimit = c.limit * scale;
      Progress sink;
      Status r = runner_.stream(cmd, sink);
      const auto silent = SteadyClock::now() - sink.last;
      if (timedOut(r)) {
        ASSERT_GE(silent, *cmd.timeLimit) << "killed before the program was silent for its limit";
      }
      if (timedOut(r) && sink.got != c.got && scale < 16) continue;
      EXPECT_EQ(timedOut(r), c.timedOut);
      const std::string error =
          c.error == std::string_view("LIMIT") ? killedAfter(*cmd.timeLimit) : c.error;
      EXPECT_EQ(r ? "" : r.error().message(), error);
      EXPECT_EQ(sink.got, c.got);
      break;
    }
  }
  expectNoChildren();
}

// Output beyond the limit fails the run; up to the limit is fine. The reading
// stops at the limit, so an endless output ends too.
TEST_F(ProcessRunnerTest, OutputLimit) {
  struct Case {
    std::string snippet;
    size_t limit;
    std::string error;  // empty: success with output of the limit's size
  };
  const Case kCases[] = {
      {"printf 0123456789", 10, ""},
      {"printf 0123456789x", 10, "output exceeded the limit of 10 bytes"},
      {"printf x", 0, "output exceeded the limit of 0 bytes"},
      {"head -c 65536 /dev/zero", 64 << 10, ""},
      {"head -c 65537 /dev/zero", 64 << 10, "output exceeded the limit of 64 KiB"},
      {"head -c 100M /dev/zero", kDefaultOutputLimit, "output exceeded the limit of 4 MiB"},
      {"head -c 4M /dev/zero", kDefaultOutputLimit, ""},
      {"yes", size_t{3} << 20, "output exceeded the limit of 3 MiB"},
      {"exec yes", 1000, "output exceeded the limit of 1000 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.snippet);
    Command cmd = shellCommand(c.snippet);
    cmd.outputLimit = c.limit;
    auto r = runner_.run(cmd);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->size(), c.limit);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().kind(), ErrorKind::kOutputLimit);
    }
  }
  EXPECT_EQ(Command{}.outputLimit, kDefaultOutputLimit);
  expectNoChildren();
}

// A bounded run past the limit ends its whole group, as a timed-out one does.
TEST_F(ProcessRunnerTest, OutputLimitKillsTheWholeGroup) {
  std::string pidFile = (dir_ / "grandchild").string();
  Command cmd = shellCommand("sleep 1000 & echo $! > " + pidFile + "; head -c 10M /dev/zero");
  cmd.timeLimit = 60s;
  cmd.outputLimit = 1 << 20;
  auto r = runner_.run(cmd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "output exceeded the limit of 1 MiB");
  std::string pid = readFile("grandchild");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(ended(std::stoi(pid)));
  expectNoChildren();
}

// An answer that trickles in, each byte progress, never meets the limit on
// the wait for progress; the overall limit ends it all the same, for a
// streamed run and an exchange with a kept program alike, and the group goes.
TEST_F(ProcessRunnerTest, OverallTimeLimitEndsAnAnswerThatTrickles) {
  struct Trickle final : OutputSink {
    std::string got;
    StreamStep take(std::string_view piece) override {
      got += piece;
      return StreamStep::progress;
    }
  };
  const std::string pidFile = (dir_ / "trickler").string();
  Command cmd =
      shellCommand("read line; echo $$ > " + pidFile + "; while :; do printf x; sleep 0.2; done");
  cmd.timeLimit = 60s;
  cmd.overallTimeLimit = 1s;
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept program" : "streamed run");
    fs::remove(pidFile);
    Trickle sink;
    Status r;
    if (kept) {
      auto conversation = runner_.converse(cmd);
      ASSERT_TRUE(conversation.has_value()) << conversation.error().message();
      r = (*conversation)->exchange("go\n", sink);
    } else {
      r = runner_.stream(cmd, sink);  // its input is /dev/null: the read fails and it goes on
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "killed after exceeding the overall time limit of 1s");
    EXPECT_TRUE(timedOut(r));
    // A loaded machine may not have brought the shell this far within the limit.
    if (const std::string pid = readFile("trickler"); !pid.empty()) {
      EXPECT_TRUE(ended(std::stoi(pid)));
    }
    expectNoChildren();
  }
}

TEST_F(ProcessRunnerTest, TwoThreadsAtOnce) {
  auto work = [this](const std::string& word, int* failures) {
    for (int i = 0; i < 20; ++i) {
      auto r = runner_.run(shellCommand("echo " + word + "; echo noise >&2"));
      if (!r || *r != word + "\n") ++*failures;
    }
  };
  int failuresA = 0, failuresB = 0;
  std::thread a(work, "alpha", &failuresA);
  std::thread b(work, "beta", &failuresB);
  a.join();
  b.join();
  EXPECT_EQ(failuresA, 0);
  EXPECT_EQ(failuresB, 0);
  expectNoChildren();
}

}  // namespace
}  // namespace kvmd
