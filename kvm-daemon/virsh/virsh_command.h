// How a virsh run is written: the program, its arguments, its limits. Every
// run the collector makes is built here.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kvm-daemon/runner/command.h"

namespace kvmd {

inline constexpr std::string_view kVirshProgram = "virsh";

// The daemon only reads, and libvirt counts a read-write connection as good as
// root: every virsh it starts asks for a read-only one, which any local user
// may open on a stock host and which answers every subcommand the daemon asks
// as a read-write one does. virsh takes it in single runs and batches alike;
// no environment variable asks for it.
inline constexpr std::string_view kVirshReadOnly = "--readonly";

// A batch or an exchange with the kept session whose answer trickles in is
// bounded as a whole too: far beyond a round on the largest hosts.
inline constexpr std::chrono::nanoseconds kVirshOverallTimeLimit = std::chrono::minutes(10);

// A virsh run: the arguments after "virsh" (one for a batch), bounded by
// `timeLimit`, a batch as a whole by kVirshOverallTimeLimit.
[[nodiscard]] inline Command virshCommand(std::vector<std::string> args,
                                          std::chrono::nanoseconds timeLimit,
                                          size_t outputLimit = kDefaultOutputLimit) {
  args.insert(args.begin(), std::string(kVirshReadOnly));
  return Command{std::string(kVirshProgram), std::move(args), timeLimit, outputLimit, {},
                 kVirshOverallTimeLimit};
}

// The kept session: virsh with no command, reading one command line after
// another on its standard input, each exchange bounded by `timeLimit`. An
// interactive virsh keeps a history of the commands it read (UUIDs, device
// names) and writes it under the user's cache directory when it ends: the
// daemon keeps nothing on disk, so that directory is one no file can be made
// in (its "history" cannot be created even by root, wherever HOME points or
// when the user has none), and the history it keeps in memory holds no line.
// Its line editor reads no init file and knows no terminal, so it draws the
// same way wherever the daemon was started (the reading does not depend on
// how it draws: see virsh_sections.h).
[[nodiscard]] inline Command virshSessionCommand(std::chrono::nanoseconds timeLimit) {
  Command c = virshCommand({}, timeLimit);
  c.environment = {"XDG_CACHE_HOME=/dev/null", "VIRSH_HISTSIZE=0", "INPUTRC=/dev/null",
                   "TERM=dumb"};
  return c;
}

// How log lines and error texts name the listing.
inline constexpr std::string_view kVirshListCommand = "virsh list --all --uuid --name";

// A virsh that never returns would stall the collector for good while
// heartbeats keep carrying an ever older inventory, so every run is bounded.
// A minute is far beyond any healthy libvirt answer.
inline constexpr std::chrono::nanoseconds kVirshTimeLimit = std::chrono::seconds(60);

// What one batch costs virsh in memory at its peak. virsh's parser copies
// what is left of the argument for every word it reads and keeps each copy,
// so the peak grows with the square of the batch's length; measured on
// libvirt 9.0: 20 MiB for a few calls, 39 MiB at 38 KB, 94 MiB at 77 KB,
// 187 MiB at 116 KB, about 20 MiB plus a byte for every 76 of length squared.
[[nodiscard]] constexpr size_t estimatedBatchPeak(size_t bytes) {
  return (size_t{20} << 20) + bytes * bytes / 76;
}

// The most one virsh batch may cost in memory. Two run at once on a large
// host, beside the daemon and the statistics tool, inside the unit's
// MemoryMax of 256 MiB: two batches at this budget leave that ceiling more
// than half free.
inline constexpr size_t kBatchMemoryBudget = size_t{48} << 20;

// The longest batch argument within the budget (about 46 KiB, some 600
// calls), and never beyond what Linux takes as one argument (128 KiB with
// its terminating NUL). Longer batches would save a libvirt connection per
// few hundred calls and cost virsh's parse far more than that.
[[nodiscard]] constexpr size_t batchMemoryCut() {
  size_t lo = 0, hi = 128 * 1024 - 1;
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    if (estimatedBatchPeak(mid) <= kBatchMemoryBudget) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// How the calls no session answers go to fresh virsh processes.
enum class VirshBatching {
  // Each call a run of its own, as virsh was always run before batches.
  kRunByRun,
  // Argument batches (virsh_batch.h), one process at a time.
  kOneAtATime,
  // Argument batches, and for a round whose answers are not timed where they
  // are taken, the next batch run while the current one is read: two virsh
  // processes at a time, so a long round takes about half as long on a host
  // with more than one core. The next batch's answers are kept until the
  // current one's are handed over, so they come in call order still, but
  // later than they arrived (a dominfo's CPU time is timed).
  kTwoAtATime,
};

// Whether the answers of a round are timed where they are taken (a dominfo's
// CPU time is): such a round never runs two batches at once.
enum class RoundTiming { kTimed, kUntimed };

// How the calls of a round are run: their limits and their batches.
struct VirshCallSettings {
  // Each run's limit, and a batch's for the wait from one answer to the next.
  std::chrono::nanoseconds timeLimit{};
  // The most one answer may print.
  size_t outputLimit = kDefaultOutputLimit;
  VirshBatching batching = VirshBatching::kOneAtATime;
  // The most one batch's argument may hold (batchMemoryCut()).
  size_t maxBatchBytes = batchMemoryCut();
};

}  // namespace kvmd
