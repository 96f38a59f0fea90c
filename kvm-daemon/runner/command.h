// What a run is: the command, its limits, and how a streamed run's reader
// answers. The types the runner and its callers share, and nothing else.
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
  // "NAME=value" entries the child gets in place of the daemon's variables of
  // those names.
  std::vector<std::string> environment{};
  // For stream(), and for each exchange with a kept program, where timeLimit
  // bounds only the wait for the next progress step: the bound on the whole
  // run or exchange, which no progress renews, so an answer that trickles in
  // meets a limit too. Ends the run as timeLimit does ("killed after
  // exceeding the overall time limit of 10m0s", kTimeLimit). No bound when
  // absent; for run() it bounds the run beside timeLimit.
  std::optional<std::chrono::nanoseconds> overallTimeLimit{};
};

// What a streamed run's reader says after each piece of output it was handed.
enum class StreamStep {
  more,      // go on reading; the time limit runs on
  progress,  // go on reading; the time limit starts afresh from now
  stop,      // enough: the program and everything it started are ended
};

// The most the runner reads from a pipe, and hands over, in one go.
inline constexpr size_t kOutputPiece = 65536;

// Where what a program prints goes: a run's buffer (output_buffer.h), or the
// reader of a streamed run or of an exchange with a kept program, which takes
// the output piece by piece as it arrives and keeps only what it needs, so a
// long output never has to be held whole.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // How much may be handed over in one go.
  [[nodiscard]] virtual size_t room() const { return kOutputPiece; }
  [[nodiscard]] virtual StreamStep take(std::string_view piece) = 0;
  // A reader that reads standard error too says so; a streamed run then hands
  // it over piece by piece beside standard output, as each arrives, and the
  // reader's answer counts as for standard output. Nothing else reads it.
  [[nodiscard]] virtual bool readsErrors() const { return false; }
  [[nodiscard]] virtual StreamStep takeError(std::string_view) { return StreamStep::more; }
};

// How a run that printed more than `limit` fails: "output exceeded the limit
// of 4 MiB" ("512 KiB", "1000 bytes").
[[nodiscard]] inline std::string outputLimitMessage(size_t limit) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = kKiB * 1024;
  std::string size = std::to_string(limit) + " bytes";
  if (limit >= kMiB && limit % kMiB == 0) {
    size = std::to_string(limit / kMiB) + " MiB";
  } else if (limit >= kKiB && limit % kKiB == 0) {
    size = std::to_string(limit / kKiB) + " KiB";
  }
  return "output exceeded the limit of " + size;
}
[[nodiscard]] inline Error outputLimitError(size_t limit) {
  return Error(ErrorKind::kOutputLimit, outputLimitMessage(limit));
}

// Shell snippets run as "sh" "-c" snippet.
[[nodiscard]] inline Command shellCommand(std::string snippet) {
  return Command{"sh", {"-c", std::move(snippet)}, std::nullopt};
}

}  // namespace kvmd
