// Ending the children at the moments the table must not miss one, staged by
// the test program kvmd-ending-children in a process of its own (the ending
// ends the process too): whatever it started must be gone once it is.
#include "kvm-daemon/runner/live_children.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvm-daemon/runner/process_runner.h"
#include "tests/support/files.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;

// True once `pid` no longer runs `comm` (gone, a zombie waiting for its new
// parent, or its number handed on); false when it still does after a minute.
bool ended(pid_t pid, const std::string& comm) {
  for (int i = 0; i < 6000; ++i) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream stat(dir + "/stat");
    std::string line;
    if (!std::getline(stat, line) || test::readFile(dir + "/comm") != comm + "\n") return true;
    const size_t close = line.rfind(')');
    if (close != std::string::npos && line.compare(close, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A child that outlived the process fails the test and is ended here.
void endedOrKill(pid_t pid, const std::string& comm) {
  if (ended(pid, comm)) return;
  ADD_FAILURE() << comm << " (pid " << pid << ") outlived the process";
  ::kill(pid, SIGKILL);
}

// The children's numbers the helper wrote, and how it ended.
struct Staged {
  std::string status;
  std::vector<pid_t> children;
};

Staged stage(const char* mode) {
  test::TempDir dir("kvmd-ending");
  const std::string file = (dir.path() / "children").string();
  ProcessRunner runner;
  auto r = runner.run(Command{KVMD_ENDING_CHILDREN_BINARY, {mode, file}, std::nullopt});
  Staged s;
  s.status = r ? "exit status 0" : r.error().message();
  std::istringstream in(test::readFile(file));
  for (pid_t pid = 0; in >> pid;) s.children.push_back(pid);
  return s;
}

// SIGTERM while a child is being started, after posix_spawn has returned and
// before the child is in the table, the handler already running in another
// thread: the child is killed all the same, and the process dies by the
// signal.
TEST(LiveChildrenTest, ChildStartedAsTheSignalComesEndsWithTheProcess) {
  Staged s = stage("signal-at-start");
  EXPECT_EQ(s.status, "signal: terminated");
  ASSERT_EQ(s.children.size(), 1u);
  endedOrKill(s.children[0], "sleep");
}

// A command giving up on a thread whose run hangs ends that run's whole
// group before it exits, as a terminating signal would.
TEST(LiveChildrenTest, GivingUpEndsTheHungRunsGroup) {
  Staged s = stage("give-up");
  EXPECT_EQ(s.status, "exit status 1");
  ASSERT_EQ(s.children.size(), 2u);
  endedOrKill(s.children[0], "sh");
  endedOrKill(s.children[1], "sleep");
}

}  // namespace
}  // namespace kvmd
