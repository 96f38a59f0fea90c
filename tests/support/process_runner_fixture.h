// The runner's tests' fixture: a real ProcessRunner, a scratch folder, and
// the checks those tests share on the children a run leaves (none, not even a
// zombie) and on killed processes, which wait on conditions, never a clock.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/go_format.h"
#include "kvm-daemon/runner/command.h"
#include "kvm-daemon/runner/process_runner.h"
#include "tests/support/files.h"

namespace kvmd::test {

// True for a run that our own time limit ended, told by the error's kind.
inline bool timedOut(const Status& s) { return !s && s.error().kind() == ErrorKind::kTimeLimit; }

class ProcessRunnerTest : public ::testing::Test {
 protected:
  std::string writeFile(const std::string& name, const std::string& text, mode_t mode) {
    return tmp_.write(name, text, mode).string();
  }

  std::string readFile(const std::string& name) { return test::readFile(dir_ / name); }

  // Every child of the test process has been reaped: none is left, not even a zombie.
  static void expectNoChildren() {
    int status;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  // True while pid runs (neither gone nor a zombie waiting for its parent).
  static bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
  }

  // True once pid has ended. Waits for it: a killed process may take a while
  // to go on a busy machine.
  static bool ended(pid_t pid) {
    for (int i = 0; i < 6000; ++i) {
      if (!running(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Runs snippet under a time limit that starts at 300 ms and doubles until
  // the snippet has written the file `ready` before it was killed: a loaded
  // machine may not bring the shell that far within the first limit, and the
  // checks after the run would then test nothing. The run's result, and its
  // limit in `limit`.
  Result<std::string> runUntilReady(const std::string& snippet, const std::string& ready,
                                    std::chrono::milliseconds& limit) {
    for (limit = std::chrono::milliseconds(300);; limit *= 2) {
      std::filesystem::remove(dir_ / ready);
      Command cmd = shellCommand(snippet);
      cmd.timeLimit = limit;
      auto r = runner_.run(cmd);
      if (!readFile(ready).empty() || limit > std::chrono::seconds(60)) return r;
    }
  }

  static std::string killedAfter(std::chrono::nanoseconds limit) {
    return "killed after exceeding the time limit of " + formatDuration(limit);
  }

  ProcessRunner runner_;
  TempDir tmp_{"kvmd-command"};
  const std::filesystem::path dir_ = tmp_.path();
};

}  // namespace kvmd::test
