#include "kvm-daemon/virsh/virsh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tests/support/fake_virsh.h"
#include "tests/support/runner.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;
using test::FakeVirsh;
using test::ScriptedRunner;

// One call's answer, through the same path as a whole round's.
Result<std::string> answerOf(Virsh& virsh, const VirshCall& call) {
  Result<std::string> got = std::unexpected(Error("not answered"));
  virsh.runCalls({call}, [&](size_t, Result<std::string> out) { got = std::move(out); });
  return got;
}

// Every virsh asks for a read-only connection: the listing, a call run on its
// own and a batch alike (the scripted runner answers a batch's calls as runs
// with the batch's options).
TEST(VirshTest, RunsGoToVirshReadOnlyWithTheTimeLimit) {
  ScriptedRunner runner;
  runner.answer("virsh --readonly domstate u", "running\n\n");
  runner.answer("virsh --readonly dominfo u", "CPU(s):         2\n\n");
  Virsh virsh(runner, 3s);
  (void)virsh.list();
  (void)answerOf(virsh, domStateCall("u"));
  virsh.runCalls({domStateCall("u"), domInfoCall("u")}, [](size_t, Result<std::string>) {});
  EXPECT_EQ(runner.batches, 1u);
  ASSERT_EQ(runner.commands().size(), 4u);
  for (const Command& c : runner.commands()) {
    SCOPED_TRACE(test::commandLine(c));
    EXPECT_EQ(c.program, "virsh");
    ASSERT_FALSE(c.args.empty());
    EXPECT_EQ(c.args.front(), "--readonly");
    EXPECT_EQ(c.timeLimit, std::chrono::nanoseconds(3s));
  }
}

TEST(VirshTest, DefaultBoundIsOneMinute) {
  ScriptedRunner runner;
  Virsh virsh(runner);
  (void)virsh.list();
  ASSERT_EQ(runner.commands().size(), 1u);
  EXPECT_EQ(runner.commands()[0].timeLimit, std::chrono::nanoseconds(60s));
}

TEST(VirshTest, OutputAndFailurePassThroughUnchanged) {
  FakeVirsh fake({FakeVirsh::fixtures()});
  ProcessRunner runner;
  Virsh virsh(runner);
  // The listing asks for what the parser reads: a UUID and a name a line.
  auto list = virsh.list();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  auto listed = parseDomainList(*list);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(*listed, (std::vector<ListedDomain>{test::fixture::kWeb1, test::fixture::kDb2,
                                                test::fixture::kOff3}));
  auto state = answerOf(virsh, domStateCall(test::fixture::kWeb1.uuid));
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(*state, "running\n\n");
  auto info = answerOf(virsh, domInfoCall(test::fixture::kNoInfo.uuid));
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(), "exit status 2");
}

// A run cut off at the bound got no answer: the call is not failed but left
// unanswered, and the cycle stalls there, naming the call and the bound;
// nothing more is asked.
TEST(VirshTest, HungRunIsCutOffAtTheBound) {
  FakeVirsh fake({FakeVirsh::fixtures()});
  ProcessRunner runner;
  Virsh virsh(runner, 200ms);
  // The fake sleeps 30 s before answering.
  auto state = answerOf(virsh, domStateCall(test::fixture::kSlow.uuid));
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().message(), "not answered");
  ASSERT_TRUE(virsh.batchTrouble().stalled.has_value());
  EXPECT_EQ(virsh.batchTrouble().stalled->message(),
            "virsh gave no answer to 'domstate " + test::fixture::kSlow.uuid +
                "': killed after exceeding the time limit of 200ms");
  EXPECT_EQ(virsh.batchTrouble().stalled->kind(), ErrorKind::kTimeLimit);
  (void)answerOf(virsh, domStateCall(test::fixture::kWeb1.uuid));
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"domstate " + test::fixture::kSlow.uuid});
}

// Names are libvirt's, byte for byte: only the line break goes. Anything that
// is not "UUID SPACE name" fails the whole listing rather than being guessed
// at, since a name holding a line break could pass for a domain of its own.
TEST(ParseDomainListTest, UUIDThenTheNameExactly) {
  const std::string u1 = "6a1f3e0c-8d2b-4c57-9e3a-0b1c2d3e4f01";
  const std::string u2 = "6A1F3E0C-8D2B-4C57-9E3A-0B1C2D3E4F02";
  struct Case {
    std::string out;
    std::vector<ListedDomain> want;
    std::string error;  // empty: the listing reads
  };
  const Case kCases[] = {
      {u1 + " web1\n" + u2 + " db2\n\n", {{u1, "web1"}, {u2, "db2"}}, ""},
      {"\n", {}, ""},
      {"", {}, ""},
      {u1 + " web1", {{u1, "web1"}}, ""},
      // Hostile names stay as they are: each is only ever shown, never run.
      {u1 + "  lead\n" + u2 + " trail \n", {{u1, " lead"}, {u2, "trail "}}, ""},
      {u1 + " --help\n" + u2 + " 1\n", {{u1, "--help"}, {u2, "1"}}, ""},
      {u1 + " " + u2 + "\n", {{u1, u2}}, ""},
      {u1 + " two  words\t\r\n", {{u1, "two  words\t\r"}}, ""},
      // A name with a line break in it.
      {u1 + " nl\nname\n\n", {}, "line 2 is not a UUID and a name: \"name\""},
      {u1 + " x\n" + u1 + " y\n", {}, "UUID " + u1 + " listed twice"},
      // Blank lines anywhere are no domain and no fault.
      {"\n" + u1 + " x\n\n" + u2 + " y\n\n", {{u1, "x"}, {u2, "y"}}, ""},
      // An older virsh pads the name to 30 columns: the listing reads, and
      // the record takes its exact name from "dominfo".
      {u1 + " web1                          \n", {{u1, "web1                          "}}, ""},
      // An older virsh printing one column only.
      {u1 + "\n", {}, "line 1 is not a UUID and a name: \"" + u1 + "\""},
      {u1 + " \n", {}, "line 1 is not a UUID and a name: \"" + u1 + " \""},
      {"web1\n", {}, "line 1 is not a UUID and a name: \"web1\""},
      {" " + u1 + " web1\n", {}, "line 1 is not a UUID and a name: \" " + u1 + " web1\""},
      {u1 + "\tweb1\n", {}, "line 1 is not a UUID and a name: \"" + u1 + "\\tweb1\""},
      {"6a1f3e0c_8d2b-4c57-9e3a-0b1c2d3e4f01 web1\n",
       {},
       "line 1 is not a UUID and a name: \"6a1f3e0c_8d2b-4c57-9e3a-0b1c2d3e4f01 web1\""},
      {"6a1f3e0c-8d2b-4c57-9e3a-0b1c2d3e4g01 web1\n",
       {},
       "line 1 is not a UUID and a name: \"6a1f3e0c-8d2b-4c57-9e3a-0b1c2d3e4g01 web1\""},
      {" Id   Name   State\n", {}, "line 1 is not a UUID and a name: \" Id   Name   State\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.out);
    auto got = parseDomainList(c.out);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace kvmd
