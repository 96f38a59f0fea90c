#include "kvm-daemon/kvm/virsh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tests/fakes/fake_virsh.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;
using testing::FakeVirsh;
using testing::ScriptedRunner;

TEST(VirshTest, RunsEachSubcommandWithItsArgumentsAndTheTimeLimit) {
  struct Case {
    std::function<Result<std::string>(Virsh&)> call;
    std::vector<std::string> args;
  };
  // A domain name with a space and a shell character stays one argument.
  const std::string dom = "web 1;x";
  const Case kCases[] = {
      {[](Virsh& v) { return v.list(); }, {"list", "--all", "--name"}},
      {[&](Virsh& v) { return v.domState(dom); }, {"domstate", dom}},
      {[&](Virsh& v) { return v.domUUID(dom); }, {"domuuid", dom}},
      {[&](Virsh& v) { return v.dumpXML(dom); }, {"dumpxml", dom}},
      {[&](Virsh& v) { return v.domInfo(dom); }, {"dominfo", dom}},
      {[&](Virsh& v) { return v.domMemStat(dom); }, {"dommemstat", dom}},
      {[&](Virsh& v) { return v.domBlkList(dom); }, {"domblklist", dom, "--details"}},
      {[&](Virsh& v) { return v.domBlkStat(dom, "vda"); }, {"domblkstat", dom, "vda"}},
      {[&](Virsh& v) { return v.domIfList(dom); }, {"domiflist", dom}},
      {[&](Virsh& v) { return v.domIfStat(dom, "vnet0"); }, {"domifstat", dom, "vnet0"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    ScriptedRunner runner;
    Virsh virsh(runner, 3s);
    (void)c.call(virsh);
    ASSERT_EQ(runner.commands.size(), 1u);
    EXPECT_EQ(runner.commands[0].program, "virsh");
    EXPECT_EQ(runner.commands[0].args, c.args);
    EXPECT_EQ(runner.commands[0].timeLimit, std::chrono::nanoseconds(3s));
  }
}

TEST(VirshTest, DefaultBoundIsOneMinute) {
  ScriptedRunner runner;
  Virsh virsh(runner);
  (void)virsh.list();
  ASSERT_EQ(runner.commands.size(), 1u);
  EXPECT_EQ(runner.commands[0].timeLimit, std::chrono::nanoseconds(60s));
}

TEST(VirshTest, OutputAndFailurePassThroughUnchanged) {
  FakeVirsh fake({FakeVirsh::fixtures()});
  ProcessRunner runner;
  Virsh virsh(runner);
  auto state = virsh.domState("web1");
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(*state, "running\n\n");
  auto info = virsh.domInfo("noinfo");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(), "exit status 2");
}

TEST(VirshTest, HungRunIsCutOffAtTheBound) {
  FakeVirsh fake({FakeVirsh::fixtures()});
  ProcessRunner runner;
  Virsh virsh(runner, 200ms);
  // The fake sleeps 30 s before answering.
  auto state = virsh.domState("slow");
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().message(), "killed after exceeding the time limit of 200ms");
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"domstate slow"});
}

}  // namespace
}  // namespace kvmd
