// The real runner: child processes started with posix_spawn. Used by both
// threads; nothing is shared between them (each keeps its own set of
// descriptor actions).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "kvm-daemon/runner/command_runner.h"

namespace kvmd {

// Runs real child processes with posix_spawn: stdin from /dev/null, stdout
// captured, stderr onto /dev/null, signal dispositions reset to default, no
// descriptor beyond 0-2 inherited, the environment without REPORTING_KEY and
// PANEL_URL and with LC_ALL=C, every child reaped (one that does not end
// after its kill is left to child_reaper.h, and while it runs each child is
// in live_children.h's table). When a bounded run's program ends while
// something it started still holds its output, its process group is killed.
// The child is watched through a pidfd, so Linux 5.3 or later is needed.
class ProcessRunner final : public CommandRunner {
 public:
  [[nodiscard]] Result<std::string> run(const Command& cmd) override;
  [[nodiscard]] StreamResult stream(const Command& cmd, OutputSink& sink) override;
  [[nodiscard]] Result<std::string> lookPath(std::string_view name) override;
};

}  // namespace kvmd
