// A kept program, exchange after exchange, until it ends.
#include "kvm-daemon/runner/process_conversation.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kvm-daemon/runner/process_runner.h"
#include "tests/support/process_runner_fixture.h"

namespace kvmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ProcessRunnerTest;
using test::timedOut;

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
      // Detached, its output elsewhere: it holds no pipe, and goes all the same.
      {"mid-answer, leaving one that holds no pipe",
       "read line; sleep 3600 >/dev/null 2>&1 & echo $$ $! > " + pidFile +
           "; printf partial; exit 0",
       false},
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
    Status r = (*kept)->exchange("go\n", sink);
    if (c.firstAnswered) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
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
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "exit status 0");
    EXPECT_FALSE(timedOut(r));
    std::istringstream pids(readFile("group"));
    pid_t group = 0, sleeper = 0;
    ASSERT_TRUE(pids >> group >> sleeper);
    EXPECT_TRUE(ended(sleeper));
    kept->reset();
    expectNoChildren();
  }
}

// A kept program that closes its standard output can answer nothing more:
// the end of that output ends it at once, not its time limit.
TEST_F(ProcessRunnerTest, KeptProgramThatClosesItsOutputIsEndedAtOnce) {
  struct Sink final : OutputSink {
    std::string got;
    StreamStep take(std::string_view piece) override {
      got += piece;
      return StreamStep::more;
    }
  };
  Command cmd = shellCommand("read line; printf partial; exec >&- 2>&-; sleep 3600");
  cmd.timeLimit = std::chrono::hours(1);
  auto kept = runner_.converse(cmd);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  Sink sink;
  Status r = (*kept)->exchange("go\n", sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "closed its standard output");
  EXPECT_EQ(sink.got, "partial");
  kept->reset();
  expectNoChildren();
}

}  // namespace
}  // namespace kvmd
