// What a child starts with: its descriptors, environment, locale, signal
// state and process group.
#include "kvm-daemon/runner/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kvm-daemon/runner/process_runner.h"
#include "tests/support/env.h"
#include "tests/support/process_runner_fixture.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;

using test::ProcessRunnerTest;
using test::ScopedEnv;

// Standard error goes straight to /dev/null: nothing reads it, so no pipe.
TEST_F(ProcessRunnerTest, OnlyStandardDescriptorsReachTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  auto r =
      runner_.run(shellCommand("ls /proc/$$/fd; readlink /proc/$$/fd/0; readlink /proc/$$/fd/2"));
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

// The daemon ignores SIGPIPE and a thread may block signals; children start
// with default dispositions and an empty mask all the same.
TEST_F(ProcessRunnerTest, ChildSignalsAtDefault) {
  struct sigaction ignore {
  }, old{};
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

}  // namespace
}  // namespace kvmd
