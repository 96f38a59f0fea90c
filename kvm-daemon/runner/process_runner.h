// The real runner: child processes started with posix_spawn. Used by both
// threads; nothing is shared between them (each keeps its own set of
// descriptor actions).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "kvm-daemon/runner/child_kernel.h"
#include "kvm-daemon/runner/command_runner.h"

namespace kvmd {

// Runs real child processes with posix_spawn: stdin from /dev/null, stdout
// captured, stderr onto /dev/null (or read, for a streamed run whose reader
// asks; a kept program's three descriptors are all pipes), signal
// dispositions reset to default, no descriptor beyond 0-2 inherited, the
// environment as spawn.h builds it, every child reaped (one that does not end
// after its kill is left to child_reaper.h, and while it runs each child is
// in live_children.h's table). When a bounded run's program (a kept one too)
// ends while something it started still holds one of its pipes, its process
// group is killed (child_pipes.h). The child is watched through a pidfd, so
// Linux 5.3 or later is needed. `kernel` kills, watches and is told of its
// children, the real kernel unless a test stands in for it; it must outlive
// the runner and its conversations.
class ProcessRunner final : public CommandRunner {
 public:
  explicit ProcessRunner(ChildKernel& kernel = ChildKernel::real()) : kernel_(kernel) {}

  [[nodiscard]] Result<std::string> run(const Command& cmd) override;
  [[nodiscard]] Status stream(const Command& cmd, OutputSink& sink) override;
  [[nodiscard]] Result<std::unique_ptr<Conversation>> converse(const Command& cmd) override;
  [[nodiscard]] Result<std::string> lookPath(std::string_view name) override;

  ChildKernel& kernel() { return kernel_; }

 private:
  ChildKernel& kernel_;
};

}  // namespace kvmd
