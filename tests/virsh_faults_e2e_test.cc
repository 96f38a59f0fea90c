// virsh misbehaving the ways only its transport can: a kept session that
// hangs, stops reading or closes its output while it holds calls, or never
// answers at all; batches that keep dying; a virsh that refuses the marker
// commands. Whatever happens, a cycle stores what virsh answered or nothing:
// a call virsh never answered is not a failed call, and no figure becomes 0
// because of one. Each cycle is compared with one asked run by run.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/log_capture.h"
#include "kvm-daemon/kvm/collector.h"
#include "kvm-daemon/kvm/inventory_slot.h"
#include "kvm-daemon/runner/process_runner.h"
#include "tests/support/cycle_equivalence.h"
#include "tests/support/env.h"
#include "tests/support/fake_virsh.h"
#include "tests/support/files.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;
using test::FakeVirsh;
using test::ScopedEnv;
using test::TempDir;

// How many lines of `log` start with `prefix`.
size_t linesStarting(const std::vector<std::string>& log, std::string_view prefix) {
  size_t n = 0;
  for (const std::string& line : log) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

// How many lines of `log` hold `text`.
size_t linesHolding(const std::vector<std::string>& log, std::string_view text) {
  size_t n = 0;
  for (const std::string& line : log) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

constexpr std::string_view kSessionEnded = "⚠️  virsh session ended: ";
constexpr std::string_view kAllCollected = "✅ Collected details for all 3 KVM instances";

// The stand-in virsh (tests/support/bin/virsh) on the shared fixtures: web1
// runs (two disks, two interfaces), db2 is paused, off3 shut off. A session
// answers its listing in its first exchange, the three domains' facts (six
// calls) in its second, and web1's memory and the running domains' counters
// (one call for all) in its third. No statistics tool: web1
// takes libvirt's counters. Every answer is bounded by 2 s.
class VirshFaultsTest : public ::testing::Test {
 protected:
  VirshFaultsTest() {
    settings_.kvmStatsPath = (tmp_.path() / "no-kvm-stats").string();
    settings_.virshTimeLimit = 2s;
  }

  // The cycle run by run, as virsh was always asked.
  test::CycleResult reference() {
    CollectorSettings byRun = settings_;
    byRun.keepSession = false;
    test::CycleResult c = test::collectCycle(runner_, byRun, false);
    EXPECT_TRUE(c.records.has_value()) << c.records.error().message();
    return c;
  }

  // The records must be those of `want`; the log must say every domain was
  // collected and nothing failed.
  void expectComplete(const test::CycleResult& got, const test::CycleResult& want) {
    ASSERT_TRUE(got.records.has_value()) << got.records.error().message() << "\n"
                                         << testing::PrintToString(got.log);
    ASSERT_EQ(got.records->size(), want.records->size());
    for (size_t i = 0; i < want.records->size(); ++i) {
      test::expectSameRecord((*want.records)[i], (*got.records)[i], false);
    }
    EXPECT_EQ(linesStarting(got.log, kAllCollected), 1u) << testing::PrintToString(got.log);
    EXPECT_EQ(linesHolding(got.log, "Could not get details"), 0u);
    EXPECT_EQ(linesHolding(got.log, "Failed to run"), 0u) << testing::PrintToString(got.log);
  }

  // The processes started so far: "session", "batch N" or "single ARGS".
  std::vector<std::string> processes() const {
    std::vector<std::string> lines;
    std::istringstream in(test::readFile(tmp_.path() / "processes"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t count(std::string_view prefix) const { return linesStarting(processes(), prefix); }

  // One turn of the collector loop over a slot holding a previous inventory
  // ("previous"), without a session: the log. An incomplete cycle must leave
  // that inventory in the slot.
  std::vector<std::string> turnOverAPreviousInventory(InventorySlot& slot) {
    settings_.keepSession = false;
    KVMInstance previous;
    previous.name = "previous";
    slot.set({previous});
    MetricsCache cache;
    ScopedLogCapture capture;
    runKVMCollectorCycle(runner_, cache, slot, settings_);
    return capture.lines();
  }
  void forgetProcesses() { test::writeFile(tmp_.path() / "processes", ""); }

  TempDir tmp_;
  FakeVirsh fake_{{FakeVirsh::fixtures()}};
  ScopedEnv processLog_{"FAKE_VIRSH_PROCESS_LOG", (tmp_.path() / "processes").string()};
  ProcessRunner runner_;
  CollectorSettings settings_;
};

// A session that stops answering while it holds calls, in any round: the
// calls it did not answer (the one it was stuck on included) are asked again
// of fresh virsh processes in the same cycle, which stores what they answer.
// One line tells the session ended; no domain is blamed, no counter is 0.
TEST_F(VirshFaultsTest, CallsAStuckSessionHeldAreAskedAgainOfFreshProcesses) {
  struct Case {
    const char* what;
    const char* variable;
    const char* value;
  };
  const Case kCases[] = {
      {"hangs half-way through the facts", "FAKE_VIRSH_SESSION_HANG_AFTER", "4"},
      {"hangs on the memory", "FAKE_VIRSH_SESSION_HANG_AFTER", "7"},
      {"hangs on the counters", "FAKE_VIRSH_SESSION_HANG_AFTER", "8"},
      {"stops reading before the memory", "FAKE_VIRSH_SESSION_STOP_READING_AFTER", "7"},
      {"closes its output on the memory", "FAKE_VIRSH_SESSION_CLOSE_OUTPUT_AFTER", "7"},
      {"closes its output on the counters", "FAKE_VIRSH_SESSION_CLOSE_OUTPUT_AFTER", "8"},
  };
  const test::CycleResult want = reference();
  ASSERT_GT((*want.records)[0].diskRead, 0u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScopedEnv misbehave(c.variable, c.value);
    VirshSession session(runner_, VirshSessionSettings{.timeLimit = settings_.virshTimeLimit});
    const test::CycleResult got = test::collectCycle(runner_, settings_, true, &session);
    expectComplete(got, want);
    EXPECT_EQ(linesStarting(got.log, kSessionEnded), 1u) << testing::PrintToString(got.log);
    EXPECT_EQ(linesHolding(got.log, "PARTIAL DATA"), 0u);
  }
}

// libvirt that stops answering: a call no process answers within the time
// limit is no answer at all, so the cycle ends there, incomplete, and nothing
// of it is stored (no figure becomes 0, no definition goes empty). However
// many calls hang, the cycle waits for one session or batch and one run of
// its own, then asks nothing more; the log names the call and the limit.
TEST_F(VirshFaultsTest, ACallLibvirtNeverAnswersEndsTheCycleIncomplete) {
  const std::string definition = "dumpxml " + test::fixture::kWeb1.uuid;
  struct Case {
    const char* what;
    std::string hang;  // the call that never answers, "*" for all but the listing
    bool keepSession;
    bool batched;
  };
  const Case kCases[] = {
      {"a definition, kept session", definition, true, true},
      {"a definition, batches", definition, false, true},
      {"a definition, run by run", definition, false, false},
      {"every call, kept session", "*", true, true},
      {"every call, batches", "*", false, true},
      {"every call, run by run", "*", false, false},
  };
  const std::string hangWhen = (tmp_.path() / "hang").string();
  test::writeFile(hangWhen, "");
  ScopedEnv when("FAKE_VIRSH_HANG_WHEN", hangWhen);
  constexpr std::string_view kNoAnswer = "incomplete VM collection: virsh gave no answer to '";
  constexpr std::string_view kLimit = "': killed after exceeding the time limit of 2s";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScopedEnv hang("FAKE_VIRSH_HANG_ARGS", c.hang);
    settings_.keepSession = c.keepSession;
    forgetProcesses();
    VirshSession session(runner_, VirshSessionSettings{.timeLimit = settings_.virshTimeLimit});
    const test::CycleResult got = test::collectCycle(runner_, settings_, c.batched, &session);
    ASSERT_FALSE(got.records.has_value()) << testing::PrintToString(got.log);
    const std::string& message = got.records.error().message();
    ASSERT_TRUE(message.starts_with(kNoAnswer) && message.ends_with(kLimit)) << message;
    const std::string call(
        message.substr(kNoAnswer.size(), message.size() - kNoAnswer.size() - kLimit.size()));
    if (c.hang != "*") {
      EXPECT_EQ(call, c.hang);
    }
    EXPECT_EQ(linesHolding(got.log, "Collected details"), 0u) << testing::PrintToString(got.log);
    EXPECT_EQ(linesHolding(got.log, "Could not get details"), 0u);
    // At most one session or batch waited on the call, then one run of its
    // own; nothing was started after it.
    const std::vector<std::string> started = processes();
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back(), "single " + call) << testing::PrintToString(started);
    EXPECT_LE(count("session") + count("batch"), 1u) << testing::PrintToString(started);
  }

  // Stored through the loop's cycle: the previous inventory stays, and the
  // warning names the call and the limit.
  ScopedEnv hang("FAKE_VIRSH_HANG_ARGS", definition);
  InventorySlot slot;
  const std::vector<std::string> log = turnOverAPreviousInventory(slot);
  ASSERT_EQ(slot.get()->size(), 1u);
  EXPECT_EQ((*slot.get())[0].name, "previous");
  const std::string warning = "⚠️  KVM collector: incomplete collection, retaining previous data: " +
                              std::string(kNoAnswer) + definition + std::string(kLimit);
  EXPECT_EQ(linesHolding(log, warning), 1u) << testing::PrintToString(log);
}

// A definition whose run of its own ends with an exit status goes out empty,
// as the panel expects, cycle after cycle; the log says so when it starts and
// when the definition comes back, not every cycle.
TEST_F(VirshFaultsTest, AFigureLeftOutIsToldWhenItStartsAndWhenItComesBack) {
  const std::string failWhen = (tmp_.path() / "fail").string();
  ScopedEnv when("FAKE_VIRSH_FAIL_WHEN", failWhen);
  ScopedEnv args("FAKE_VIRSH_FAIL_ARGS", "dumpxml " + test::fixture::kWeb1.uuid);
  InventorySlot slot;
  MetricsCache cache;
  LeftOutNotes notes;
  VirshSession session(runner_, VirshSessionSettings{.timeLimit = settings_.virshTimeLimit});
  const std::vector<std::vector<std::string>> kWant = {
      {"⚠️  VM web1: definition left out: exit status 1"}, {}, {"✅ VM web1: definition back"}};
  for (size_t cycle = 0; cycle < kWant.size(); ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    if (cycle == 0) test::writeFile(failWhen, "");
    if (cycle == 2) std::filesystem::remove(failWhen);
    ScopedLogCapture capture;
    runKVMCollectorCycle(runner_, cache, slot, settings_, &session, &notes);
    std::vector<std::string> told;
    for (const std::string& line : capture.lines()) {
      if (line.find(": definition ") != std::string::npos) told.push_back(line);
    }
    EXPECT_EQ(told, kWant[cycle]) << testing::PrintToString(capture.lines());
    ASSERT_NE(slot.get(), nullptr);
    EXPECT_EQ((*slot.get())[0].libvirtXML.empty(), cycle < 2);
  }
}

// Batches that die before answering anything, cycle after cycle, until the
// cycle's allowance of failed batches is spent in the last round: the calls
// left are never asked, so the cycle is incomplete and the previous inventory
// stays, with one line telling why; no domain is blamed, nothing is stored.
TEST_F(VirshFaultsTest, CallsLeftUnaskedMakeTheCycleIncomplete) {
  // Twelve more domains, shut off as off3 is, so that the facts alone take
  // more failed batches than a cycle allows.
  TempDir more;
  std::string listing = test::readFile(FakeVirsh::fixtures() + "/list_--all_--uuid_--name.out");
  const std::string off3 = "6a1f3e0c-8d2b-4c57-9e3a-0b1c2d3e4f03";
  for (int i = 10; i < 22; ++i) {
    const std::string uuid = "6a1f3e0c-8d2b-4c57-9e3a-0b1c2d3e4f" + std::to_string(i);
    listing += uuid + " off" + std::to_string(i) + "\n";
    for (const char* call : {"dominfo_", "dumpxml_"}) {
      test::writeFile(more.path() / (std::string(call) + uuid + ".out"),
                      test::readFile(FakeVirsh::fixtures() + "/" + call + off3 + ".out"));
    }
  }
  test::writeFile(more.path() / "list_--all_--uuid_--name.out", listing);
  FakeVirsh fake({more.path().string(), FakeVirsh::fixtures()});
  ScopedEnv die("FAKE_VIRSH_DIE_AFTER", "0");
  InventorySlot slot;
  const std::vector<std::string> log = turnOverAPreviousInventory(slot);
  ASSERT_NE(slot.get(), nullptr);
  ASSERT_EQ(slot.get()->size(), 1u) << testing::PrintToString(log);
  EXPECT_EQ((*slot.get())[0].name, "previous");
  EXPECT_EQ(linesHolding(log, "Collected details for all"), 0u) << testing::PrintToString(log);
  EXPECT_EQ(linesHolding(log, "Could not get details"), 0u);
  EXPECT_EQ(linesHolding(log, "PARTIAL DATA"), 0u);
  EXPECT_EQ(
      linesStarting(log, "⚠️  KVM collector: incomplete collection, retaining previous data: "), 1u)
      << testing::PrintToString(log);
}

// A session that never gives its first answer, in every process started: each
// cycle still takes the listing from a fresh run and is stored, with one line
// for the session's fault and none blaming a run that never happened. After
// two such cycles in a row no session is started for a while, said once.
TEST_F(VirshFaultsTest, ASessionThatNeverAnswersCostsTwoCyclesAndIsLeftAlone) {
  ScopedEnv hang("FAKE_VIRSH_SESSION_HANG_AFTER", "0");
  const test::CycleResult want = reference();
  forgetProcesses();
  VirshSession session(runner_, VirshSessionSettings{.timeLimit = settings_.virshTimeLimit});
  std::vector<std::string> all;
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const test::CycleResult got = test::collectCycle(runner_, settings_, true, &session);
    expectComplete(got, want);
    EXPECT_EQ(linesStarting(got.log, kSessionEnded), cycle < 2 ? 1u : 0u)
        << testing::PrintToString(got.log);
    all.insert(all.end(), got.log.begin(), got.log.end());
  }
  EXPECT_EQ(count("session"), 2u) << testing::PrintToString(processes());
  EXPECT_EQ(linesStarting(all, "⚠️  Warning: the virsh session failed"), 1u)
      << testing::PrintToString(all);
}

// A virsh whose echo has no --err refuses every batch and every session line
// the daemon writes. Said once; from then on each call is a run of its own,
// with no session or batch tried again, cycle after cycle, until another
// virsh program takes its place, which is tried as any virsh is.
TEST_F(VirshFaultsTest, AVirshThatRefusesTheMarkersIsAskedRunByRunUntilItChanges) {
  const test::CycleResult want = reference();
  // virsh is a program of the test's own that runs the stand-in, so that it
  // can be replaced.
  const std::filesystem::path bin = tmp_.path() / "bin";
  std::filesystem::create_directories(bin);
  auto install = [&](const std::string& extra) {
    const std::filesystem::path next = bin / "virsh.next";
    test::writeFile(next,
                    "#!/bin/sh\n# " + extra + "\nexec " + FakeVirsh::binDir() + "/virsh \"$@\"\n");
    std::filesystem::permissions(next, std::filesystem::perms::owner_all);
    std::filesystem::rename(next, bin / "virsh");
  };
  install("the first");
  ScopedEnv path("PATH", bin.string() + ":" + test::currentPath());
  constexpr std::string_view kRefused = "marker commands";

  struct Case {
    const char* what;
    bool keepSession;
  };
  for (const Case& c : {Case{"kept session", true}, Case{"batches", false}}) {
    SCOPED_TRACE(c.what);
    settings_.keepSession = c.keepSession;
    auto refuse = std::make_unique<ScopedEnv>("FAKE_VIRSH_ECHO_NO_ERR", "1");
    forgetProcesses();
    VirshSession session(runner_, VirshSessionSettings{.timeLimit = settings_.virshTimeLimit});
    std::vector<std::string> all;
    for (int cycle = 0; cycle < 3; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      const test::CycleResult got = test::collectCycle(runner_, settings_, true, &session);
      expectComplete(got, want);
      all.insert(all.end(), got.log.begin(), got.log.end());
    }
    EXPECT_EQ(linesHolding(all, kRefused), 1u) << testing::PrintToString(all);
    // One attempt at the framing, then runs of their own only.
    EXPECT_EQ(count("session") + count("batch"), 1u) << testing::PrintToString(processes());

    // Another virsh in its place, which takes the markers.
    refuse.reset();
    install(std::string("the next for ") + c.what);
    forgetProcesses();
    const test::CycleResult got = test::collectCycle(runner_, settings_, true, &session);
    expectComplete(got, want);
    EXPECT_EQ(linesHolding(got.log, kRefused), 0u);
    EXPECT_GE(count(c.keepSession ? "session" : "batch"), 1u)
        << testing::PrintToString(processes());
  }
}

}  // namespace
}  // namespace kvmd
