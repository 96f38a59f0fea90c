#include "kvm-daemon/virsh/virsh_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kvm-daemon/runner/live_children.h"
#include "kvm-daemon/runner/process_runner.h"
#include "kvm-daemon/virsh/virsh_batch.h"
#include "tests/support/env.h"
#include "tests/support/fake_virsh.h"
#include "tests/support/files.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;
using test::FakeVirsh;
using test::ScopedEnv;
using test::TempDir;
namespace fixture = test::fixture;

// Every answer of a round, by call index, as text: the output, or "error: "
// and the error's message; "-" for a call never answered.
using Answers = std::vector<std::string>;

std::string text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

// A round that touches every kind of answer: the listing, facts of running,
// paused and shut-off domains, a dominfo that fails, a domain no host has,
// device counters, and a device name virsh's parser cannot take quoted (asked
// in a run of its own).
std::vector<VirshCall> mixedRound() {
  return {{"list", "--all", "--uuid", "--name"},      domStateCall(fixture::kWeb1.uuid),
          dumpXMLCall(fixture::kWeb1.uuid),           domInfoCall(fixture::kWeb1.uuid),
          domStateCall(fixture::kDb2.uuid),           domInfoCall(fixture::kDb2.uuid),
          domInfoCall(fixture::kOff3.uuid),           domInfoCall(fixture::kNoInfo.uuid),
          domStateCall(fixture::kGone.uuid),          domIfStatCall(fixture::kWeb1.uuid, "it's"),
          domBlkStatCall(fixture::kWeb1.uuid, "vda"), domBlkListCall(fixture::kWeb1.uuid),
          domMemStatCall(fixture::kWeb1.uuid)};
}

// The stand-in virsh (tests/support/bin/virsh) as the session speaks to it,
// with a fixture folder of the test's own ahead of the shared one, and a log
// of the processes started.
class VirshSessionTest : public ::testing::Test {
 protected:
  VirshSessionTest() { std::filesystem::create_directories(extra()); }

  std::filesystem::path extra() const { return tmp_.path() / "fixtures"; }

  Answers ask(VirshSession& session, const std::vector<VirshCall>& calls,
              const VirshCallSettings& fresh) {
    Answers got(calls.size(), "-");
    size_t last = 0;
    BatchTrouble trouble;
    const VirshAnswer answer = [&](size_t i, Result<std::string> out) {
      EXPECT_TRUE(i >= last) << "answers in call order";
      last = i;
      got[i] = text(out);
    };
    // What the session left goes to fresh processes, as Virsh::runCalls does.
    VirshAnswers answers(runner_, fresh, answer, {}, trouble);
    runVirshCalls(calls, session.runCalls(calls, answers), answers);
    return got;
  }

  // Each call as a run of its own gives it.
  Answers alone(const std::vector<VirshCall>& calls, const VirshCallSettings& fresh) {
    Answers want;
    for (const VirshCall& c : calls) {
      want.push_back(text(runner_.run(virshCommand(c, fresh.timeLimit, fresh.outputLimit))));
    }
    return want;
  }

  // The processes started so far: "session", "batch N" or "single ARGS".
  std::vector<std::string> processes() const {
    std::vector<std::string> lines;
    std::istringstream in(test::readFile(tmp_.path() / "processes"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t count(std::string_view prefix) const {
    size_t n = 0;
    for (const std::string& p : processes()) n += p.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void forgetProcesses() { test::writeFile(tmp_.path() / "processes", ""); }

  TempDir tmp_;
  FakeVirsh fake_{{extra().string(), FakeVirsh::fixtures()}};
  ScopedEnv processLog_{"FAKE_VIRSH_PROCESS_LOG", (tmp_.path() / "processes").string()};
  ProcessRunner runner_;
  VirshCallSettings fresh_{.timeLimit = 60s};
};

// Cycle after cycle, one process answers every call that a command line can
// carry, each exactly as a run of its own would, failures included: a call
// that printed its first lines and then failed, and one whose answer passes
// the limit (which fails as its own run does, without that run).
TEST_F(VirshSessionTest, OneProcessAnswersEveryCycleAsRunsOfTheirOwnWould) {
  const std::string half = "Id:             1\nName:           web1\n";
  test::writeFile(extra() / ("dominfo_" + fixture::kDb2.uuid + ".out"), half);
  test::writeFile(extra() / ("dominfo_" + fixture::kDb2.uuid + ".rc"), "1");
  test::writeFile(extra() / ("dumpxml_" + fixture::kWeb1.uuid + ".out"),
                  std::string(5000, 'x') + "\n\n");
  fresh_.outputLimit = 4096;
  const std::vector<VirshCall> calls = mixedRound();
  const Answers want = alone(calls, fresh_);
  ASSERT_EQ(want[2], "error: output exceeded the limit of 4 KiB");
  ASSERT_EQ(want[5], "error: exit status 1");
  forgetProcesses();

  VirshSession session(runner_);
  const int before = liveChildCount();
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    session.beginCycle();
    EXPECT_EQ(ask(session, calls, fresh_), want);
    EXPECT_FALSE(session.broken());
    // A child like any other: in the table the terminating signals end.
    EXPECT_EQ(liveChildCount(), before + 1);
  }
  EXPECT_EQ(session.started(), 1u);
  // Besides the session, only the calls that failed in it (asked again for
  // their own error) and the one that cannot be quoted ran on their own.
  EXPECT_EQ(count("session"), 1u);
  EXPECT_EQ(count("batch"), 0u);
  EXPECT_EQ(processes().size(), 1u + 3 * 4) << testing::PrintToString(processes());
}

// Each way a session breaks: the cycle that meets it gets every answer a run
// of its own gives, through fresh processes from there on (the call it was
// stuck on past the time limit included: only a run of its own may fail a
// call); the next cycle starts a new session, which answers as the first did.
TEST_F(VirshSessionTest, ABrokenSessionIsReplacedAndItsCycleFinishesThroughFreshProcesses) {
  struct Case {
    const char* what;
    const char* variable;
    const char* value;
  };
  const Case kCases[] = {
      {"dies", "FAKE_VIRSH_SESSION_DIE_AFTER", "3"},
      {"exits", "FAKE_VIRSH_SESSION_EXIT_AFTER", "3"},
      {"stops answering", "FAKE_VIRSH_SESSION_HANG_AFTER", "3"},
      {"reports a lost connection", "FAKE_VIRSH_SESSION_DISCONNECT_AFTER", "3"},
      {"writes on standard error unasked", "FAKE_VIRSH_SESSION_IDLE_NOISE", "stderr"},
      {"prints outside a section", "FAKE_VIRSH_SESSION_IDLE_NOISE", "stdout"},
  };
  fresh_.timeLimit = 2s;
  const std::vector<VirshCall> listing = {mixedRound()[0]};
  const std::vector<VirshCall> calls = mixedRound();
  const Answers want = alone(calls, fresh_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path once = tmp_.path() / "once";
    test::writeFile(once, "");
    ScopedEnv onceEnv("FAKE_VIRSH_SESSION_ONCE", once.string());
    ScopedEnv misbehave(c.variable, c.value);
    forgetProcesses();
    VirshSession session(runner_, VirshSessionSettings{.timeLimit = fresh_.timeLimit});

    // The listing alone first: the noise comes while the session waits.
    session.beginCycle();
    EXPECT_EQ(ask(session, listing, fresh_), Answers{want[0]});
    EXPECT_EQ(ask(session, calls, fresh_), want);
    EXPECT_TRUE(session.broken());
    EXPECT_GE(count("batch"), 1u) << "the rest of the cycle in fresh batches";
    // A broken session is not asked again in the same cycle.
    EXPECT_EQ(ask(session, listing, fresh_), Answers{want[0]});
    EXPECT_EQ(count("session"), 1u);

    session.beginCycle();
    EXPECT_EQ(ask(session, calls, fresh_), want);
    EXPECT_FALSE(session.broken());
    EXPECT_EQ(session.started(), 2u);
    EXPECT_FALSE(std::filesystem::exists(once));
  }
}

// A session is replaced after its number of cycles, and once it holds more
// memory than its bound (any process holds more than one byte).
TEST_F(VirshSessionTest, ReplacedAfterItsCyclesOrPastItsSize) {
  const std::vector<VirshCall> calls = {mixedRound()[0], mixedRound()[1]};
  const Answers want = alone(calls, fresh_);
  struct Case {
    VirshSessionSettings settings;
    size_t startedAfterSix;
  };
  const Case kCases[] = {
      {VirshSessionSettings{.mostCycles = 3}, 2},
      {VirshSessionSettings{.mostResidentBytes = 1}, 6},
  };
  for (const Case& c : kCases) {
    VirshSession session(runner_, c.settings);
    for (int cycle = 0; cycle < 6; ++cycle) {
      session.beginCycle();
      EXPECT_EQ(ask(session, calls, fresh_), want);
    }
    EXPECT_EQ(session.started(), c.startedAfterSix);
  }
}

// A runner that starts no kept program (the tests' scripted one, say): every
// cycle goes to fresh processes.
TEST_F(VirshSessionTest, WithoutAKeptProgramEveryCycleGoesToFreshProcesses) {
  class NoConversations final : public CommandRunner {
   public:
    Result<std::string> run(const Command& cmd) override { return real_.run(cmd); }
    Status stream(const Command& cmd, OutputSink& sink) override { return real_.stream(cmd, sink); }
    Result<std::string> lookPath(std::string_view name) override { return real_.lookPath(name); }

   private:
    ProcessRunner real_;
  };
  NoConversations runner;
  const std::vector<VirshCall> calls = mixedRound();
  const Answers want = alone(calls, fresh_);
  VirshSession session(runner);
  session.beginCycle();
  EXPECT_EQ(ask(session, calls, fresh_), want);
  EXPECT_TRUE(session.broken());
  EXPECT_EQ(session.started(), 0u);
}

// The real virsh, given the session's environment, reads its commands from
// standard input and ends at their end, as an orphaned session would: it
// leaves no history file, wherever HOME points and without one.
TEST(VirshSessionHistoryTest, TheRealVirshWritesNoHistory) {
  ProcessRunner runner;
  if (!runner.lookPath("virsh")) GTEST_SKIP() << "no virsh";
  TempDir home;
  ScopedEnv uri("LIBVIRT_DEFAULT_URI", "test:///default");
  const std::vector<std::string> env = virshSessionCommand(60s).environment;
  for (const char* homeValue : {home.path().c_str(), static_cast<const char*>(nullptr)}) {
    ScopedEnv homeEnv("HOME", homeValue);
    Command c = shellCommand("printf 'list --all --uuid --name\\nquit\\n' | virsh");
    c.timeLimit = 60s;
    c.environment = env;
    auto out = runner.run(c);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_NE(out->find("6695eb01-f6a4-8304-79aa-97f2502e193f test"), std::string::npos) << *out;
  }
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));

  // The same without the session's environment writes one: the check sees it.
  ScopedEnv homeEnv("HOME", home.path().c_str());
  Command c = shellCommand("printf 'list\\nquit\\n' | virsh");
  c.timeLimit = 60s;
  ASSERT_TRUE(runner.run(c).has_value());
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".cache/libvirt/virsh/history"));
}

}  // namespace
}  // namespace kvmd
