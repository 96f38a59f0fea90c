// The built snapshot command stopped by a terminating signal while virsh
// hangs: the hung virsh and what it started (its own process group) end with
// it, and the command still dies by the signal, as it would without handling
// it. virsh is a stand-in that hangs in a sleep child of its own.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvm-daemon/runner/process_runner.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/soak/proc_watch.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;

struct Proc {
  pid_t pid = 0;
  char state = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  std::string comm;
};

std::vector<Proc> processes() {
  std::vector<Proc> all;
  soak::forEachPid([&](pid_t pid) {
    std::string stat = soak::readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return;
    Proc p;
    p.pid = pid;
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream in(stat.substr(close + 1));
    if (in >> p.state >> p.ppid >> p.pgid) all.push_back(p);
  });
  return all;
}

// Waits for a process matching `want`; the first one found.
template <class F>
std::optional<Proc> awaitProcess(F want) {
  for (int i = 0; i < 600; ++i) {
    for (const Proc& p : processes()) {
      if (want(p)) return p;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// The processes of a group that have not ended (zombies have), once they are
// gone or after a minute (killed processes can take a while to go on a busy
// machine).
std::vector<Proc> survivors(pid_t pgid) {
  std::vector<Proc> left;
  for (int i = 0; i < 1200; ++i) {
    left.clear();
    for (const Proc& p : processes()) {
      if (p.pgid == pgid && p.state != 'Z' && p.state != 'X') left.push_back(p);
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  return left;
}

TEST(TerminationSignalTest, EndsTheHungVirshGroupAndDiesByTheSignal) {
  struct Case {
    int sig;
    const char* status;
  };
  const Case kCases[] = {
      {SIGTERM, "signal: terminated"},
      {SIGINT, "signal: interrupt"},
      {SIGHUP, "signal: hangup"},
  };
  test::TempDir bin("kvmd-hung-virsh");
  bin.writeScript("virsh", "sleep 300\nexit 0\n");
  test::ScopedEnv path("PATH", bin.path().string() + ":" + test::currentPath());
  test::ScopedEnv panelURL("PANEL_URL", nullptr);
  test::ScopedEnv key("REPORTING_KEY", nullptr);

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    ProcessRunner runner;
    auto run = std::async(std::launch::async, [&] {
      return runner.run(Command{KVMD_SNAPSHOT_BINARY, {}, std::nullopt});
    });
    const pid_t self = ::getpid();
    auto snapshot = awaitProcess([&](const Proc& p) {
      return p.ppid == self && p.comm == std::string("kvm-daemon-snapshot").substr(0, 15);
    });
    ASSERT_TRUE(snapshot.has_value());
    // virsh, in a group of its own, hanging in its sleep.
    auto hung = awaitProcess([&](const Proc& p) {
      if (p.comm != "sleep" || p.state == 'Z') return false;
      for (const Proc& parent : processes()) {
        if (parent.pid == p.ppid && parent.ppid == snapshot->pid) return true;
      }
      return false;
    });
    ASSERT_TRUE(hung.has_value());
    ASSERT_NE(hung->pgid, snapshot->pgid);

    ASSERT_EQ(::kill(snapshot->pid, c.sig), 0);
    auto result = run.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.status);
    auto left = survivors(hung->pgid);
    for (const Proc& p : left) ADD_FAILURE() << "still running: " << p.pid << " " << p.comm;
    ::kill(-hung->pgid, SIGKILL);
  }
}

}  // namespace
}  // namespace kvmd
