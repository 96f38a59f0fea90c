// Runs a built program (the daemon) as a child for the tests, with exactly the
// environment given, standard output and error going to files of their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvmd::panel {

class ChildProcess {
 public:
  // Empty error() on success.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::string stdoutText() const;
  [[nodiscard]] std::string stderrText() const;

  // Waits until the child's standard error satisfies `done` or the deadline
  // passes or the child ends; returns whether it was satisfied.
  bool waitForStderr(const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds deadline);

  // Waits for the child to end with a deadline; its exit status, or nullopt
  // when it is still running (or was ended by a signal).
  std::optional<int> waitExit(std::chrono::milliseconds deadline);

  // SIGKILL and reap.
  void kill();

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;  // raw wait status once reaped
  std::string outPath_, errPath_;
  std::string error_;
};

// Lines of a log text with the "YYYY/MM/DD HH:MM:SS " prefix removed.
std::vector<std::string> logMessages(const std::string& text);

}  // namespace kvmd::panel
