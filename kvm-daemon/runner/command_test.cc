#include "kvm-daemon/runner/process_runner.h"
#include "kvm-daemon/runner/search_path.h"
#include "kvm-daemon/runner/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/go_format.h"
#include "common/log.h"
#include "common/log_capture.h"
#include "kvm-daemon/runner/child_reaper.h"
#include "kvm-daemon/runner/live_children.h"
#include "tests/support/child_kernels.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace kvmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ScopedEnv;

class ProcessRunnerTest : public ::testing::Test {
 protected:
  std::string writeFile(const std::string& name, const std::string& text, mode_t mode) {
    return tmp_.write(name, text, mode).string();
  }

  std::string readFile(const std::string& name) { return test::readFile(dir_ / name); }

  // Every child of the test process has been reaped: none is left, not even a zombie.
  static void expectNoChildren() {
    int status;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  // True while pid runs (neither gone nor a zombie waiting for its parent).
  static bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
  }

  // True once pid has ended. Waits for it: a killed process may take a while
  // to go on a busy machine.
  static bool ended(pid_t pid) {
    for (int i = 0; i < 6000; ++i) {
      if (!running(pid)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Runs snippet under a time limit that starts at 300 ms and doubles until
  // the snippet has written the file `ready` before it was killed: a loaded
  // machine may not bring the shell that far within the first limit, and the
  // checks after the run would then test nothing. The run's result, and its
  // limit in `limit`.
  Result<std::string> runUntilReady(const std::string& snippet, const std::string& ready,
                                    std::chrono::milliseconds& limit) {
    for (limit = 300ms;; limit *= 2) {
      fs::remove(dir_ / ready);
      Command cmd = shellCommand(snippet);
      cmd.timeLimit = limit;
      auto r = runner_.run(cmd);
      if (!readFile(ready).empty() || limit > 60s) return r;
    }
  }

  static std::string killedAfter(std::chrono::nanoseconds limit) {
    return "killed after exceeding the time limit of " + formatDuration(limit);
  }

  ProcessRunner runner_;
  test::TempDir tmp_{"kvmd-command"};
  const fs::path dir_ = tmp_.path();
};

TEST(SplitSearchPathTest, KeepsEmptyEntries) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  const Case kCases[] = {
      {"", {""}},
      {"/bin", {"/bin"}},
      {"/usr/bin:/bin", {"/usr/bin", "/bin"}},
      {"/bin:", {"/bin", ""}},
      {":/bin::.", {"", "/bin", "", "."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitSearchPath(c.in), c.want);
  }
}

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
    }
  }
  expectNoChildren();
}

TEST_F(ProcessRunnerTest, ProgramNotOnPath) {
  ScopedEnv path("PATH", dir_.c_str());
  auto r = runner_.run(Command{"nproc", {}, std::nullopt});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exec: \"nproc\": executable file not found in $PATH");
  auto l = runner_.lookPath("nproc");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), "exec: \"nproc\": executable file not found in $PATH");
}

TEST_F(ProcessRunnerTest, LookPathTakesFirstExecutableRegularFile) {
  writeFile("a/tool", "#!/bin/sh\necho a\n", 0644);  // not executable
  fs::create_directories(dir_ / "b/tool");             // a directory
  std::string c = writeFile("c/tool", "#!/bin/sh\necho c\n", 0755);
  writeFile("d/tool", "#!/bin/sh\necho d\n", 0755);
  std::string path = (dir_ / "a").string() + ":" + (dir_ / "b").string() + ":" +
                     (dir_ / "c").string() + "/:" + (dir_ / "d").string();
  ScopedEnv env("PATH", path.c_str());

  auto l = runner_.lookPath("tool");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_EQ(*l, (dir_ / "c/tool").string());
  auto r = runner_.run(Command{"tool", {}, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "c\n");
}

// A program in the current directory is never found through an empty or
// relative PATH entry.
TEST_F(ProcessRunnerTest, LookPathSkipsEmptyAndRelativeEntries) {
  writeFile("here", "#!/bin/sh\necho here\n", 0755);
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  {
    ScopedEnv env("PATH", ":.:./:relative");
    EXPECT_FALSE(runner_.lookPath("here").has_value());
    auto r = runner_.run(Command{"here", {}, std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "exec: \"here\": executable file not found in $PATH");
  }
  {
    ScopedEnv env("PATH", "");
    EXPECT_FALSE(runner_.lookPath("here").has_value());
  }
  fs::current_path(cwd);
}

TEST_F(ProcessRunnerTest, NameWithSlashRunsAsGiven) {
  std::string script = writeFile("bin/stats", "#!/bin/sh\necho \"$0 $1\"\n", 0755);
  auto r = runner_.run(Command{script, {"x"}, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, script + " x\n");
  auto l = runner_.lookPath(script);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(*l, script);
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
  std::string garbage = writeFile("bin/garbage", std::string("\x7f" "ELF\x01\x00junk", 10), 0755);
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

// Megabytes on stderr before, between and after stdout: reading one pipe at a
// time would leave the child blocked on the other.
TEST_F(ProcessRunnerTest, LargeOutputOnBothStreams) {
  auto r = runner_.run(shellCommand(
      "head -c 3000000 /dev/urandom >&2; head -c 4000000 /dev/zero | tr '\\0' o; "
      "head -c 3000000 /dev/urandom >&2"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->size(), 4000000u);
  EXPECT_EQ(r->find_first_not_of('o'), std::string::npos);
}

// Standard error goes straight to /dev/null: nothing reads it, so no pipe.
TEST_F(ProcessRunnerTest, OnlyStandardDescriptorsReachTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  auto r = runner_.run(
      shellCommand("ls /proc/$$/fd; readlink /proc/$$/fd/0; readlink /proc/$$/fd/2"));
  ::close(leaky);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "0\n1\n2\n/dev/null\n/dev/null\n");
}

// The panel's key and URL (whose user-info may hold a password) stay with the
// daemon; variables that merely start with the same letters pass.
TEST_F(ProcessRunnerTest, EnvironmentWithoutPanelSettings) {
  hideFromChildren({"REPORTING_KEY", "PANEL_URL"});
  ScopedEnv key("REPORTING_KEY", "secret-panel-key");
  ScopedEnv url("PANEL_URL", "https://agent:url-password@panel.example");
  ScopedEnv longer("PANEL_URL_NOTE", "kept");
  ScopedEnv mark("KVMD_TEST_MARK", "set-after-start");
  auto r = runner_.run(Command{"env", {}, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->find("REPORTING_KEY"), std::string::npos);
  EXPECT_EQ(r->find("secret-panel-key"), std::string::npos);
  EXPECT_EQ(r->find("url-password"), std::string::npos);
  EXPECT_EQ(r->find("PANEL_URL="), std::string::npos);
  EXPECT_NE(r->find("\nPANEL_URL_NOTE=kept\n"), std::string::npos);
  EXPECT_NE(r->find("\nPATH="), std::string::npos);
  EXPECT_NE(r->find("KVMD_TEST_MARK=set-after-start\n"), std::string::npos);
  hideFromChildren({});
}

// A variable set for children replaces the daemon's own of that name, or is
// added when the daemon has none; one that merely starts alike stays.
TEST_F(ProcessRunnerTest, VariablesSetForChildren) {
  setForChildren({"KVMD_TEST_URI=test:///set"});
  ScopedEnv longer("KVMD_TEST_URI_NOTE", "kept");
  for (const char* own : {static_cast<const char*>(nullptr), "test:///own"}) {
    SCOPED_TRACE(own ? own : "unset");
    ScopedEnv uri("KVMD_TEST_URI", own);
    auto r = runner_.run(shellCommand("env | grep ^KVMD_TEST_URI | sort"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, "KVMD_TEST_URI=test:///set\nKVMD_TEST_URI_NOTE=kept\n");
  }
  setForChildren({});
}

// Every child gets the C locale and the variables set for every child (the
// entry points set LIBVIRT_AUTOSTART=0 there, as here), whatever the daemon's
// environment says: LC_ALL=C and LIBVIRT_AUTOSTART=0 in place of any the
// daemon has, and every other variable exactly as it was.
TEST_F(ProcessRunnerTest, ChildrenGetTheCLocaleAndNoLibvirtAutostart) {
  setForChildren({"LIBVIRT_AUTOSTART=0"});
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  ScopedEnv language("LANGUAGE", "de");
  ScopedEnv messages("LC_MESSAGES", "de_DE.UTF-8");
  struct Case {
    const char* lcAll;
    const char* autostart;
  };
  const Case kCases[] = {{nullptr, nullptr}, {"de_DE.UTF-8", "1"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lcAll ? c.lcAll : "LC_ALL unset");
    ScopedEnv lcAll("LC_ALL", c.lcAll);
    ScopedEnv autostart("LIBVIRT_AUTOSTART", c.autostart);
    std::vector<std::string> want{"LC_ALL=C", "LIBVIRT_AUTOSTART=0"};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("LC_ALL=") && !entry.starts_with("LIBVIRT_AUTOSTART=")) {
        want.emplace_back(*e);
      }
    }
    auto r = runner_.run(Command{"env", {}, std::nullopt});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::vector<std::string> got;
    std::istringstream in(*r);
    for (std::string line; std::getline(in, line);) got.push_back(line);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
  // What the programs print follows: no translation, C number formats.
  ScopedEnv lcAll("LC_ALL", "de_DE.UTF-8");
  auto r = runner_.run(Command{"locale", {}, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(r->find("LC_MESSAGES=\"C\"\n"), std::string::npos) << *r;
  EXPECT_NE(r->find("LC_NUMERIC=\"C\"\n"), std::string::npos) << *r;
  EXPECT_NE(r->find("LANG=de_DE.UTF-8\n"), std::string::npos) << *r;
  setForChildren({});
}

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
    EXPECT_TRUE(line.ends_with(") did not end within 500ms of being killed; left to be reaped "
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
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().message(), "stopped by its reader");
  }
  const std::string member = sink.got.substr(0, sink.got.find('\n'));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "⚠️  Warning: \"sleep\" (pid " + member +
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

// The daemon ignores SIGPIPE and a thread may block signals; children start
// with default dispositions and an empty mask all the same.
TEST_F(ProcessRunnerTest, ChildSignalsAtDefault) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t block, oldMask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  auto r = runner_.run(shellCommand("grep -E '^Sig(Blk|Ign):' /proc/self/status"));
  auto pipeline = runner_.run(shellCommand("yes | head -1"));

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The C library keeps its two internal signals (32 and 33) ignored in every
  // spawned child; the standard signals 1-31 must all be at their default.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(r->c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx\n", &blocked, &ignored), 2) << *r;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << *r;
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().message();
  EXPECT_EQ(*pipeline, "y\n");
}

TEST_F(ProcessRunnerTest, ProcessGroupOnlyForBoundedRuns) {
  const char* kSnippet = "cut -d' ' -f5 /proc/$$/stat; echo $$";
  auto plain = runner_.run(shellCommand(kSnippet));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain, std::to_string(::getpgrp()) + "\n" + plain->substr(plain->find('\n') + 1));

  Command bounded = shellCommand(kSnippet);
  bounded.timeLimit = 10s;
  auto own = runner_.run(bounded);
  ASSERT_TRUE(own.has_value()) << own.error().message();
  auto nl = own->find('\n');
  EXPECT_EQ(own->substr(0, nl + 1), own->substr(nl + 1));  // pgid == pid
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
      StreamResult r = runner_.stream(cmd, sink);
      const auto silent = SteadyClock::now() - sink.last;
      if (r.timedOut) {
        ASSERT_GE(silent, *cmd.timeLimit) << "killed before the program was silent for its limit";
      }
      if (r.timedOut && sink.got != c.got && scale < 16) continue;
      EXPECT_EQ(r.timedOut, c.timedOut);
      const std::string error =
          c.error == std::string_view("LIMIT") ? killedAfter(*cmd.timeLimit) : c.error;
      EXPECT_EQ(r.status ? "" : r.status.error().message(), error);
      EXPECT_EQ(sink.got, c.got);
      break;
    }
  }
  expectNoChildren();
}

// A descendant that left the group keeps the pipes open; the run still ends
// at the limit instead of waiting for EOF: the descendant is still there when
// the run is over. It waits for the test (on a FIFO), not for a time.
TEST_F(ProcessRunnerTest, TimeLimitDoesNotWaitForEscapedDescendants) {
  const std::string pidFile = (dir_ / "escaped").string();
  const std::string fifo = (dir_ / "release").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::chrono::milliseconds limit;
  auto r = runUntilReady(
      "setsid sh -c 'echo $$ > " + pidFile + "; exec cat " + fifo + "' & sleep 1000", "escaped", limit);
  std::string pid = readFile("escaped");
  const bool stillThere = !pid.empty() && running(std::stoi(pid));
  // Opening the FIFO for writing, once the descendant waits to read it, and
  // closing it again lets the descendant end.
  int release = -1;
  for (int i = 0; i < 6000 && stillThere && release < 0; ++i) {
    release = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (release < 0) std::this_thread::sleep_for(10ms);
  }
  if (release >= 0) ::close(release);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), killedAfter(limit));
  EXPECT_TRUE(stillThere);
  EXPECT_TRUE(!pid.empty() && ended(std::stoi(pid)));
  expectNoChildren();
}

// A program that exits while something it started holds standard output
// open: the run ends with the program, takes what the program printed (also
// what was still in the pipe), and a bounded run's leftovers are ended.
TEST_F(ProcessRunnerTest, RunEndsWhenTheProgramEnds) {
  std::string pidFile = (dir_ / "background").string();
  const std::string kBackground = "sleep 1000 & echo $! > " + pidFile + "; ";
  struct Case {
    std::string snippet;
    bool bounded;
    std::string out;
  };
  const Case kCases[] = {
      {kBackground + "echo 4", true, "4\n"},
      {kBackground + "echo 4", false, "4\n"},
      {kBackground + "head -c 300000 /dev/zero | tr '\\0' a", true, std::string(300000, 'a')},
      {kBackground + "printf partial; exit 3", true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.snippet + (c.bounded ? " (bounded)" : ""));
    Command cmd = shellCommand(c.snippet);
    // Long enough never to be met here: before the run ended with its program,
    // it was, and the run failed.
    if (c.bounded) cmd.timeLimit = 60s;
    auto r = runner_.run(cmd);
    if (c.snippet.ends_with("exit 3")) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "exit status 3");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.out);
    }
    std::string pid = readFile("background");
    ASSERT_FALSE(pid.empty());
    if (c.bounded) {
      EXPECT_TRUE(ended(std::stoi(pid)));
    } else {
      ::kill(std::stoi(pid), SIGKILL);  // it shares our group; the run left it alone
    }
  }
  expectNoChildren();
}

// The limit covers the whole run, also after the program closed its output
// (the program would succeed a few seconds later).
TEST_F(ProcessRunnerTest, TimeLimitCoversAProgramThatClosedItsOutput) {
  for (const char* snippet : {"exec >&-; sleep 5", "echo early; exec >/dev/null; sleep 5"}) {
    SCOPED_TRACE(snippet);
    Command cmd = shellCommand(snippet);
    cmd.timeLimit = 300ms;
    auto r = runner_.run(cmd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "killed after exceeding the time limit of 300ms");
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

// A kept program that ends on its own takes its group with it, as a run's
// program does: mid-answer, or between two exchanges, with something it
// started still holding its pipes. The exchange fails with how the program
// ended, takes what it printed, and nothing of its group is left.
TEST_F(ProcessRunnerTest, KeptProgramThatEndsTakesItsGroup) {
  const std::string pidFile = (dir_ / "group").string();
  const std::string fifo = (dir_ / "go-on").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string kLeaveAndExit = "sleep 3600 & echo $$ $! > " + pidFile + "; ";
  struct Sink final : OutputSink {
    std::string got;
    StreamStep take(std::string_view piece) override {
      got += piece;
      return got.ends_with("ready\n") ? StreamStep::stop : StreamStep::more;
    }
  };
  struct Case {
    const char* name;
    std::string snippet;
    bool firstAnswered;  // the first exchange ends well, the program ends after it
  };
  const Case kCases[] = {
      {"mid-answer", "read line; " + kLeaveAndExit + "printf partial; exit 0", false},
      {"between exchanges",
       "read line; echo ready; cat " + fifo + " >/dev/null; " + kLeaveAndExit + "exit 0", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(pidFile);
    Command cmd = shellCommand(c.snippet);
    cmd.timeLimit = 60s;
    auto kept = runner_.converse(cmd);
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    Sink sink;
    StreamResult r = (*kept)->exchange("go\n", sink);
    if (c.firstAnswered) {
      ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
      // Let the program go on to start the sleep and end; wait until it has.
      const int release = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(release, 0);
      ::close(release);
      for (int i = 0; i < 6000 && readFile("group").find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(ended(std::stoi(readFile("group"))));
      sink.got.clear();
      r = (*kept)->exchange("again\n", sink);
      EXPECT_EQ(sink.got, "");
    } else {
      EXPECT_EQ(sink.got, "partial");
    }
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().message(), "exit status 0");
    EXPECT_FALSE(r.timedOut);
    std::istringstream pids(readFile("group"));
    pid_t group = 0, sleeper = 0;
    ASSERT_TRUE(pids >> group >> sleeper);
    EXPECT_TRUE(ended(sleeper));
    kept->reset();
    expectNoChildren();
  }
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
  Command cmd = shellCommand("read line; echo $$ > " + pidFile +
                             "; while :; do printf x; sleep 0.2; done");
  cmd.timeLimit = 60s;
  cmd.overallTimeLimit = 1s;
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept program" : "streamed run");
    fs::remove(pidFile);
    Trickle sink;
    StreamResult r;
    if (kept) {
      auto conversation = runner_.converse(cmd);
      ASSERT_TRUE(conversation.has_value()) << conversation.error().message();
      r = (*conversation)->exchange("go\n", sink);
    } else {
      r = runner_.stream(cmd, sink);  // its input is /dev/null: the read fails and it goes on
    }
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().message(), "killed after exceeding the overall time limit of 1s");
    EXPECT_TRUE(r.timedOut);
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
