// The one loop that reads a child's pipes: both at once, ending with the
// program, under the deadline, and ending what the program left behind.
#include "kvm-daemon/runner/child_pipes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kvm-daemon/runner/process_runner.h"
#include "tests/support/process_runner_fixture.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;

using test::ProcessRunnerTest;

// Megabytes on stderr before, between and after stdout: reading one pipe at a
// time would leave the child blocked on the other.
TEST_F(ProcessRunnerTest, LargeOutputOnBothStreams) {
  auto r = runner_.run(
      shellCommand("head -c 3000000 /dev/urandom >&2; head -c 4000000 /dev/zero | tr '\\0' o; "
                   "head -c 3000000 /dev/urandom >&2"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->size(), 4000000u);
  EXPECT_EQ(r->find_first_not_of('o'), std::string::npos);
}

// A descendant that left the group keeps the pipes open; the run still ends
// at the limit instead of waiting for EOF: the descendant is still there when
// the run is over. It waits for the test (on a FIFO), not for a time.
TEST_F(ProcessRunnerTest, TimeLimitDoesNotWaitForEscapedDescendants) {
  const std::string pidFile = (dir_ / "escaped").string();
  const std::string fifo = (dir_ / "release").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::chrono::milliseconds limit;
  auto r =
      runUntilReady("setsid sh -c 'echo $$ > " + pidFile + "; exec cat " + fifo + "' & sleep 1000",
                    "escaped", limit);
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

}  // namespace
}  // namespace kvmd
