// The command runner: every outside program the daemon learns from (sh, virsh,
// the statistics tool) runs through here. Used by both threads; nothing is
// shared between them (each keeps its own set of descriptor actions).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvm-daemon/common/error.h"

namespace kvmd {

struct Command {
  // A name without a slash is looked up on PATH; otherwise used as given.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // No limit when absent. When the limit passes, the child and everything it
  // started are killed and the run fails with a message naming the limit.
  std::optional<std::chrono::nanoseconds> timeLimit;
};

// The seam between the daemon and the programs it runs: probes and virsh calls
// take a CommandRunner& so tests can stand in for real programs.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs the command to its end. Success is exit status 0 and yields the whole
  // standard output. Failures read "exit status 3", "signal: killed", or the
  // error met when starting the program (exec: "nproc": executable file not
  // found in $PATH). Standard error is collected apart and dropped.
  [[nodiscard]] virtual Result<std::string> run(const Command& cmd) = 0;

  // Finds a program as run() would: the absolute or relative path for a name
  // with a slash, the first executable regular file on PATH otherwise.
  [[nodiscard]] virtual Result<std::string> lookPath(std::string_view name) = 0;
};

// Runs real child processes with posix_spawn: stdin from /dev/null, stdout
// captured, stderr drained and dropped, signal dispositions reset to default,
// no descriptor beyond 0-2 inherited, the environment without REPORTING_KEY,
// every child reaped.
class ProcessRunner final : public CommandRunner {
 public:
  [[nodiscard]] Result<std::string> run(const Command& cmd) override;
  [[nodiscard]] Result<std::string> lookPath(std::string_view name) override;
};

// Shell snippets run as "sh" "-c" snippet.
[[nodiscard]] inline Command shellCommand(std::string snippet) {
  return Command{"sh", {"-c", std::move(snippet)}, std::nullopt};
}

}  // namespace kvmd
