#include "kvm-daemon/virsh/virsh_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/runner.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;
using test::ScriptedRunner;

// Every answer of a round, by call index, as text: the output, or "error: "
// and the error's message; "-" for a call never answered.
using Answers = std::vector<std::string>;

Answers answersOf(CommandRunner& runner, const std::vector<VirshCall>& calls,
                  VirshCallSettings settings, const VirshWanted& wanted = {},
                  BatchTrouble* trouble = nullptr) {
  Answers got(calls.size(), "-");
  std::vector<size_t> order;
  BatchTrouble own;
  const VirshAnswer answer = [&](size_t i, Result<std::string> out) {
    order.push_back(i);
    got[i] = out ? *out : "error: " + out.error().message();
  };
  VirshAnswers answers(runner, settings, answer, wanted, trouble != nullptr ? *trouble : own);
  runVirshCalls(calls, 0, answers);
  for (size_t k = 1; k < order.size(); ++k) EXPECT_LT(order[k - 1], order[k]) << "answers in order";
  return got;
}

VirshCallSettings batched(size_t outputLimit = kDefaultOutputLimit) {
  return VirshCallSettings{
      .timeLimit = 60s, .outputLimit = outputLimit, .batching = VirshBatching::kOneAtATime};
}

TEST(BatchCommandTest, QuotesWhatVirshReadsAsOneWordAndRefusesTheRest) {
  struct Case {
    VirshCall call;
    std::string want;  // empty: runs on its own
  };
  const Case kCases[] = {
      // Words virsh takes as they stand go bare.
      {{"domstate", "6a1f3e0c-8d2b-4c57-9e3a-0b1c2d3e4f01"},
       "domstate 6a1f3e0c-8d2b-4c57-9e3a-0b1c2d3e4f01"},
      {{"domblkstat", "u", "hd-a_1.b:c/d"}, "domblkstat u hd-a_1.b:c/d"},
      // The daemon's own option word, and only where the daemon puts it.
      {{"domblklist", "u", "--details"}, "domblklist u --details"},
      {{"domblkstat", "u", "--details"}, ""},
      {{"domblkstat", "u", "a;b"}, "domblkstat u 'a;b'"},
      {{"domblkstat", "u", "x\"y\\z #w"}, "domblkstat u 'x\"y\\z #w'"},
      {{"domblkstat", "u", "#w"}, "domblkstat u '#w'"},
      {{"domblkstat", "u", "two words"}, "domblkstat u 'two words'"},
      {{"domblkstat", "u", "it's"}, ""},
      {{"domblkstat", "u", "-x"}, ""},
      {{"domblkstat", "u", "line\nbreak"}, ""},
      {{"domblkstat", "u", "tab\there"}, ""},
      {{"domblkstat", "u", ""}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.call.back());
    EXPECT_EQ(batchCommand(c.call), c.want);
  }
}

// A runner whose batches end as a test says: the first `dying` batches answer
// their first `answered` commands as the scripted runs would, then add `tail`
// to the output and end with `end`; later batches answer every command. Runs
// of their own come from the script.
class CannedBatches : public ScriptedRunner {
 public:
  size_t answered = 0;
  std::string tail;
  Status end;
  size_t dying = std::numeric_limits<size_t>::max();

  Status stream(const Command& cmd, OutputSink& sink) override {
    const bool dies = ++batches <= dying;
    scripts.push_back(cmd.args.back());
    std::string out;
    std::string err;
    size_t done = 0;
    for (const auto& words : batchCommands(cmd.args.back())) {
      if (words.front() == "echo") {
        if (words.at(1) == "--err") {
          err += "error: " + words.at(2) + "\n";
          out += "\n";
        } else {
          out += words.at(1) + "\n";
        }
        continue;
      }
      if (dies && done++ == answered) break;
      std::vector<std::string> args(cmd.args.begin(), cmd.args.end() - 1);
      args.insert(args.end(), words.begin(), words.end());
      auto r = scripted(std::move(args));
      out += r ? *r : "\n";
      if (!r) err += "error: " + r.error().message() + "\n";
    }
    if (dies) out += tail;
    if (!err.empty() && sink.takeError(err) == StreamStep::stop) {
      return std::unexpected(Error(ErrorKind::kStopped, "stopped by its reader"));
    }
    if (sink.take(out) == StreamStep::stop) {
      return std::unexpected(Error(ErrorKind::kStopped, "stopped by its reader"));
    }
    return dies ? end : Status{};
  }

  std::vector<std::string> scripts;

 private:
  // Answered as a run would be, but not recorded as one.
  Result<std::string> scripted(std::vector<std::string> args) {
    const size_t before = calls.size();
    auto r = ScriptedRunner::run(Command{"virsh", std::move(args), std::nullopt});
    calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
    return r;
  }
};

const std::vector<VirshCall> kThree = {{"domstate", "a"}, {"dominfo", "a"}, {"domstate", "b"}};

void scriptThree(ScriptedRunner& r) {
  r.answer("virsh --readonly domstate a", "running\n\n");
  r.answer("virsh --readonly dominfo a", "CPU(s):         2\n\n");
  r.answer("virsh --readonly domstate b", "paused\n\n");
}

TEST(RunVirshCallsTest, OneProcessAnswersEveryCallAsItsOwnRunWould) {
  ScriptedRunner runner;
  scriptThree(runner);
  const Answers want = {"running\n\n", "CPU(s):         2\n\n", "paused\n\n"};
  EXPECT_EQ(answersOf(runner, kThree, batched()), want);
  EXPECT_EQ(runner.batches, 1u);

  ScriptedRunner alone;
  scriptThree(alone);
  EXPECT_EQ(answersOf(alone, kThree,
                      VirshCallSettings{.timeLimit = 60s, .batching = VirshBatching::kRunByRun}),
            want);
  EXPECT_EQ(alone.batches, 0u);
  EXPECT_EQ(alone.calls.size(), 3u);
}

// virsh prints only its empty line for a failed command: that call is asked
// again on its own, for the real error, unless the answers so far made it moot.
TEST(RunVirshCallsTest, EmptySectionIsAskedAgainOnItsOwn) {
  ScriptedRunner runner;
  scriptThree(runner);
  runner.fail("virsh --readonly dominfo a", "exit status 2");
  const Answers got = answersOf(runner, kThree, batched());
  EXPECT_EQ(got, (Answers{"running\n\n", "error: exit status 2", "paused\n\n"}));
  // Once inside the batch, once on its own.
  EXPECT_EQ(runner.count("virsh --readonly dominfo a"), 2u);

  ScriptedRunner moot;
  scriptThree(moot);
  moot.fail("virsh --readonly dominfo a");
  const Answers skipped = answersOf(moot, kThree, batched(), [](size_t i) { return i != 1; });
  EXPECT_EQ(skipped[1], "-");
  EXPECT_EQ(moot.count("virsh --readonly dominfo a"), 1u);
}

TEST(RunVirshCallsTest, WhatADeadOrStuckBatchLeftIsAskedAgainInFreshBatches) {
  struct Case {
    const char* name;
    size_t answered;
    std::string tail;
    Status end;
    Answers want;
    size_t batches;                  // batches started in all
    std::vector<std::string> alone;  // the runs made on their own
  };
  const Answers all = {"running\n\n", "CPU(s):         2\n\n", "paused\n\n"};
  auto failed = [](const char* message, ErrorKind kind = ErrorKind::kOther) {
    return Status{std::unexpected(Error(kind, message))};
  };
  const Case kCases[] = {
      // A batch that answered something: the rest in one fresh batch.
      {"killed after the first answer", 1, "", failed("signal: killed"), all, 2, {}},
      {"killed in the middle of a section", 1, "CPU(s)", failed("signal: killed"), all, 2, {}},
      {"exits early without an error", 2, "", Status{}, all, 1, {"virsh --readonly domstate b"}},
      // One that answered nothing (a parse error, or too long to start):
      // halved, here down to runs of their own.
      {"a parse error: nothing printed",
       0,
       "",
       failed("exit status 1"),
       all,
       1,
       {"virsh --readonly domstate a", "virsh --readonly dominfo a",
        "virsh --readonly domstate b"}},
      // The call it was stuck on is asked again in a run of its own, which
      // alone may fail it; that is no failed batch, and the rest goes on.
      {"stuck past the time limit",
       1,
       "",
       failed("killed after exceeding the time limit of 1m0s", ErrorKind::kTimeLimit),
       all,
       1,
       {"virsh --readonly dominfo a", "virsh --readonly domstate b"}},
      {"stuck before the first marker",
       0,
       "",
       failed("killed after exceeding the time limit of 1m0s", ErrorKind::kTimeLimit),
       all,
       2,
       {"virsh --readonly domstate a"}},
      // Only the runner's word counts: a failure that merely reads like the
      // limit's is any other failure, and the call is asked again.
      {"a failure worded like the limit",
       1,
       "",
       failed("killed after exceeding the time limit of 1m0s"),
       all,
       2,
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CannedBatches runner;
    scriptThree(runner);
    runner.answered = c.answered;
    runner.tail = c.tail;
    runner.end = c.end;
    runner.dying = 1;
    EXPECT_EQ(answersOf(runner, kThree, batched()), c.want);
    EXPECT_EQ(runner.batches, c.batches);
    EXPECT_EQ(runner.lines(), c.alone);
  }
}

// Batches that keep dying (killed for memory, or unable to start) cost a
// bounded number of processes, never one per call: after the cycle's
// allowance the calls left are not asked, and get no answer (only a run of
// its own may fail a call), counted for the cycle to be incomplete.
TEST(RunVirshCallsTest, BatchesThatKeepFailingCostABoundedNumberOfProcesses) {
  CannedBatches runner;
  runner.answered = 0;
  runner.end = Status{std::unexpected(Error(ErrorKind::kSignal, "signal: killed"))};
  std::vector<VirshCall> calls;
  for (int i = 0; i < 400; ++i) {
    const std::string u = "domain-" + std::to_string(i);
    calls.push_back({"domstate", u});
    runner.answer("virsh --readonly domstate " + u, "running\n\n");
  }
  BatchTrouble trouble;
  const Answers got = answersOf(runner, calls, batched(), {}, &trouble);
  EXPECT_EQ(trouble.failedBatches, kMaxFailedBatches + 1);
  EXPECT_EQ(runner.batches, kMaxFailedBatches + 1);
  EXPECT_EQ(trouble.lastError, "signal: killed");
  const std::string unasked = "-";
  size_t given = 0;
  for (const std::string& a : got) {
    if (a == unasked) {
      ++given;
    } else {
      EXPECT_EQ(a, "running\n\n");
    }
  }
  EXPECT_EQ(given, trouble.unasked);
  EXPECT_GT(given, 300u);
  // The halving reached single calls only near the front.
  EXPECT_LT(runner.lines().size(), 10u);

  // The allowance is the cycle's: a later round of the same cycle starts no
  // batch at all and gives up everything at once.
  const Answers later = answersOf(runner, calls, batched(), {}, &trouble);
  EXPECT_EQ(runner.batches, kMaxFailedBatches + 1);
  EXPECT_EQ(later.front(), unasked);
  EXPECT_EQ(later.back(), unasked);
  EXPECT_EQ(trouble.unasked, given + calls.size());
}

// One answer past the limit (a definition of several MiB) fails as its own
// run would, without that run; the batch goes on with the rest.
TEST(RunVirshCallsTest, SectionBeyondTheOutputLimitFailsAloneAndTheBatchGoesOn) {
  CannedBatches runner;
  scriptThree(runner);
  runner.answered = 3;
  runner.answer("virsh --readonly dominfo a", std::string(100, 'x') + "\n\n");
  const Answers got = answersOf(runner, kThree, batched(50));
  EXPECT_EQ(got,
            (Answers{"running\n\n", "error: output exceeded the limit of 50 bytes", "paused\n\n"}));
  EXPECT_TRUE(runner.lines().empty()) << "no run of its own";
  EXPECT_EQ(runner.batches, 1u);
}

// virsh's dominfo prints its first lines before the calls that can fail: a
// command with an error line in its standard error section is no answer,
// whatever it printed, and is asked again on its own.
TEST(RunVirshCallsTest, OutputFollowedByAnErrorIsAskedAgainOnItsOwn) {
  class HalfAnswers final : public ScriptedRunner {
   public:
    Status stream(const Command& cmd, OutputSink& sink) override {
      ++batches;
      std::string out;
      std::string err;
      for (const auto& words : batchCommands(cmd.args.back())) {
        if (words.front() != "echo") {
          std::vector<std::string> args(cmd.args.begin(), cmd.args.end() - 1);
          args.insert(args.end(), words.begin(), words.end());
          auto r = run(Command{"virsh", std::move(args), std::nullopt});
          out += r ? *r : "Id:             -\nName:           a\n\n";
          if (!r) err += "error: cannot read cputime\n";
        } else if (words.at(1) == "--err") {
          err += "error: " + words.at(2) + "\n";
          out += "\n";
        } else {
          out += words.at(1) + "\n";
        }
      }
      (void)sink.takeError(err);
      (void)sink.take(out);
      return {};
    }
  };
  HalfAnswers runner;
  scriptThree(runner);
  runner.fail("virsh --readonly dominfo a");
  const Answers got = answersOf(runner, kThree, batched());
  EXPECT_EQ(got, (Answers{"running\n\n", "error: exit status 1", "paused\n\n"}));
  EXPECT_EQ(runner.count("virsh --readonly dominfo a"), 2u);  // in its batch, then alone
}

// A tenant who learnt an earlier batch's marker (and could put it in a
// domain's XML) cannot cut a later batch's sections short.
TEST(RunVirshCallsTest, MarkerLinesInAnAnswerAreOnlyText) {
  CannedBatches first;
  scriptThree(first);
  first.answered = 3;
  (void)answersOf(first, kThree, batched());
  ASSERT_EQ(first.scripts.size(), 1u);
  const std::string old = first.scripts[0].substr(5, first.scripts[0].find(';') - 6);  // the marker

  CannedBatches runner;
  scriptThree(runner);
  runner.answered = 3;
  const std::string xml = "<domain>\n<description>\n" + old + "1\n" + old + "2\n" + old +
                          "3\n</description>\n</domain>\n\n";
  runner.answer("virsh --readonly dominfo a", xml);
  const Answers got = answersOf(runner, kThree, batched());
  EXPECT_EQ(got, (Answers{"running\n\n", xml, "paused\n\n"}));
  EXPECT_TRUE(runner.lines().empty());
}

TEST(RunVirshCallsTest, CallsThatCannotBeQuotedRunOnTheirOwnInTheirPlace) {
  ScriptedRunner runner;
  scriptThree(runner);
  runner.answer("virsh --readonly domblkstat a it's", "it's rd_bytes 1\n\n");
  const std::vector<VirshCall> calls = {
      kThree[0], {"domblkstat", "a", "it's"}, kThree[1], kThree[2]};
  EXPECT_EQ(answersOf(runner, calls, batched()),
            (Answers{"running\n\n", "it's rd_bytes 1\n\n", "CPU(s):         2\n\n", "paused\n\n"}));
  // The first call alone makes no batch; the last two do.
  EXPECT_EQ(runner.batches, 1u);
}

TEST(RunVirshCallsTest, LongRoundsAreSplitAcrossProcesses) {
  CannedBatches runner;
  runner.answered = 1000;
  std::vector<VirshCall> calls;
  Answers want;
  for (int i = 0; i < 40; ++i) {
    const std::string u = "domain-" + std::to_string(i);
    calls.push_back({"domstate", u});
    runner.answer("virsh --readonly domstate " + u, u + "\n\n");
    want.push_back(u + "\n\n");
  }
  VirshCallSettings s = batched();
  s.maxBatchBytes = 500;
  EXPECT_EQ(answersOf(runner, calls, s), want);
  EXPECT_GT(runner.batches, 2u);
  // Each batch within the cut, and all but the last as full as it allows: one
  // more call ("echo <marker>NN;domstate domain-NN;echo --err <marker>NN;")
  // would not have fitted.
  const size_t oneMore = 5 + 22 + 2 + 1 + 18 + 1 + 11 + 22 + 2 + 1;
  for (size_t k = 0; k < runner.scripts.size(); ++k) {
    EXPECT_LE(runner.scripts[k].size(), s.maxBatchBytes);
    if (k + 1 < runner.scripts.size()) {
      EXPECT_GT(runner.scripts[k].size() + oneMore, s.maxBatchBytes);
    }
  }
  EXPECT_TRUE(runner.lines().empty()) << "every call answered by its batch";
}

// Two batches at a time: the one ahead is read on a thread of its own, but
// every answer, and every run of its own, still comes in call order on the
// calling thread, as without overlap; a batch that dies ahead of its turn
// leaves its calls to fresh batches, as any dead batch does.
TEST(RunVirshCallsTest, OverlappingBatchesAnswerInOrderOnTheCallingThread) {
  class DyingBatch final : public ScriptedRunner {
   public:
    std::string dies;  // a batch asking about this domain dies unanswered
    Status stream(const Command& cmd, OutputSink& sink) override {
      if (!dies.empty() && cmd.args.back().find(" " + dies + ";") != std::string::npos) {
        ++batches;
        return std::unexpected(Error(ErrorKind::kSignal, "signal: killed"));
      }
      return ScriptedRunner::stream(cmd, sink);
    }
  };
  for (const std::string dies : {"", "domain-25"}) {
    SCOPED_TRACE("dies: " + dies);
    DyingBatch runner;
    runner.dies = dies;
    std::vector<VirshCall> calls;
    Answers want;
    for (int i = 0; i < 40; ++i) {
      const std::string u = "domain-" + std::to_string(i);
      calls.push_back({"domstate", u});
      // One call fails: its empty section is asked again on its own.
      if (i == 31) {
        runner.fail("virsh --readonly domstate " + u, "exit status 1");
        want.push_back("error: exit status 1");
        continue;
      }
      runner.answer("virsh --readonly domstate " + u, u + "\n\n");
      want.push_back(u + "\n\n");
    }
    VirshCallSettings s = batched();
    s.maxBatchBytes = 500;
    s.batching = VirshBatching::kTwoAtATime;
    const auto caller = std::this_thread::get_id();
    Answers got(calls.size(), "-");
    std::vector<size_t> order;
    BatchTrouble trouble;
    const VirshAnswer answer = [&](size_t i, Result<std::string> out) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      order.push_back(i);
      got[i] = out ? *out : "error: " + out.error().message();
    };
    VirshAnswers answers(runner, s, answer, {}, trouble);
    runVirshCalls(calls, 0, answers);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_GT(runner.batches.load(), 2u);
    EXPECT_EQ(runner.count("virsh --readonly domstate domain-31"), 2u);  // in its batch, then alone
  }
}

}  // namespace
}  // namespace kvmd
