// The command runner: every outside program the daemon learns from (sh, virsh,
// the statistics tool) runs through here. Used by both threads; nothing is
// shared between them (each keeps its own set of descriptor actions).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kvmd {

// What one run may print on standard output unless its Command says otherwise.
// The largest libvirt definitions seen on real hosts (hundreds of disks and
// interfaces, long metadata) stay under 1 MiB, and a domain listing or a
// statistics document for several thousand domains fits as well, so 4 MiB
// never cuts a sane output short; it keeps what a run may cost the daemon
// (the buffer is never larger than the limit plus one byte) far below the
// service's memory ceiling, even with both threads running at once.
inline constexpr size_t kDefaultOutputLimit = size_t{4} << 20;

struct Command {
  // A name without a slash is looked up on PATH; otherwise used as given.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // No limit when absent. When the limit passes, the child and everything it
  // started are killed and the run fails with a message naming the limit.
  std::optional<std::chrono::nanoseconds> timeLimit;
  // The most standard output the run may print. Beyond it the run stops
  // reading, kills the child (with everything it started when the run has a
  // time limit, hence a process group of its own) and fails with "output
  // exceeded the limit of 4 MiB".
  size_t outputLimit = kDefaultOutputLimit;
};

// What a streamed run's reader says after each piece of output it was handed.
enum class StreamStep {
  more,      // go on reading; the time limit runs on
  progress,  // go on reading; the time limit starts afresh from now
  stop,      // enough: the program and everything it started are ended
};

// How a streamed run ended: its status, and whether it was the time limit that
// ended it (no progress came in time), which a reader may treat apart from any
// other failure without reading the message.
struct StreamResult {
  Status status;
  bool timedOut = false;
};

// The reader of a streamed run: takes the output piece by piece as it arrives
// and keeps only what it needs, so a long output never has to be held whole.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  [[nodiscard]] virtual StreamStep take(std::string_view piece) = 0;
};

// The seam between the daemon and the programs it runs: probes and virsh calls
// take a CommandRunner& so tests can stand in for real programs.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs the command to its end, which is when its program ends: output still
  // in the pipe then is taken, and a descendant holding the pipe open is not
  // waited for. Success is exit status 0 and yields the whole standard output.
  // Failures read "exit status 3", "signal: killed", the limits' messages, or
  // the error met when starting the program (exec: "nproc": executable file
  // not found in $PATH). Standard error never reaches the daemon.
  [[nodiscard]] virtual Result<std::string> run(const Command& cmd) = 0;

  // Runs the command as run() does, but hands its standard output to `sink`
  // as it arrives instead of collecting it: the output limit is the sink's
  // business, and the time limit bounds the wait for the next progress step
  // (from the start for the first one), not the whole run. Ends as run() ends
  // (exit status 0 is success), or "killed after exceeding the time limit of
  // 1m0s" (and timedOut) when no progress came in time, or "stopped by its
  // reader" once the sink said stop; either way the program's process group
  // is killed first. The stand-in default runs the command through run() and
  // hands a successful run's whole output over in one piece.
  [[nodiscard]] virtual StreamResult stream(const Command& cmd, OutputSink& sink);

  // Finds a program as run() would: the absolute or relative path for a name
  // with a slash, the first executable regular file on PATH otherwise.
  [[nodiscard]] virtual Result<std::string> lookPath(std::string_view name) = 0;

  // False only when nothing is at the path (a link to nothing included): a
  // program that is not installed. Anything else, even a path that cannot be
  // looked at, counts as there and is left to run(), which tells why it
  // cannot start. This one looks at the real file system.
  [[nodiscard]] virtual bool exists(std::string_view path);
};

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

// The entries of a search path such as PATH, empty ones kept: "" gives one
// empty entry, "/bin:" gives "/bin" and "".
[[nodiscard]] std::vector<std::string_view> splitSearchPath(std::string_view path);

// Shell snippets run as "sh" "-c" snippet.
[[nodiscard]] inline Command shellCommand(std::string snippet) {
  return Command{"sh", {"-c", std::move(snippet)}, std::nullopt};
}

}  // namespace kvmd
