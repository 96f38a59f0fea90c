// Many virsh subcommands through one virsh process. Called on the COLLECTOR
// THREAD; a batch read ahead of its turn is read on a thread of its own, but
// every answer is handed over, and every run of its own made, on the caller's.
//
// A virsh run costs the host a process and a fresh libvirt connection, tens
// of milliseconds of CPU, and a host runs hundreds of domains. virsh answers
// many subcommands in one process when they come as one argument separated by
// ";" (its batch mode), printing each one's output exactly as a run of its own
// prints it. The calls are put into such batches with an `echo` of a marker
// before each one and an `echo --err` of it after; the marker is drawn afresh for every batch from the
// system's random source, so no output a tenant controls (a domain's XML, a
// device name) can pass for one. Each answer is handed over as soon as its
// section is complete, in call order.
//
// Every answer is what a run of its own would give: a call with an error line
// in its section of standard error, or whose section comes back empty (virsh
// printed its error and went on), is asked again in a run of its own, for the
// real output or error (virsh_sections.h); one whose output passes the limit
// fails as its own run would, and the batch goes on. A batch that dies
// is ended with its process group and whatever it did not answer is asked in
// fresh batches (BatchTrouble); the call a batch was stuck on past the time
// limit fails as its own run would have. A call whose arguments
// cannot be quoted safely for virsh's parser runs on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kvm-daemon/runner/command_runner.h"
#include "kvm-daemon/virsh/virsh_sections.h"

namespace kvmd {

// One subcommand: the arguments after "virsh".
using VirshCall = std::vector<std::string>;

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

// A round gives up on batches after this many of them failed in one cycle
// (see BatchTrouble).
inline constexpr size_t kMaxFailedBatches = 8;

// How a cycle's batches fared, kept across its rounds: a batch that ends before
// answering every call (killed, out of memory, unable to start) leaves the
// rest to fresh batches: of the same size when it answered any call, of half
// its size when it answered none, down to runs of their own. Once
// kMaxFailedBatches have failed in the cycle, the calls left are not asked
// at all: each fails with the last batch's error (their domains keep the
// cycle from being stored), so a broken virsh costs a bounded number of
// processes, never one per call.
struct BatchTrouble {
  size_t failedBatches = 0;
  std::string lastError;  // the last failed batch's error
  size_t unasked = 0;     // calls failed without being asked
};

struct VirshCallSettings {
  // Each run's limit, and a batch's for the wait from one answer to the next.
  std::chrono::nanoseconds timeLimit{};
  // The most one answer may print.
  size_t outputLimit = kDefaultOutputLimit;
  // False runs every call on its own, as virsh was always run before batches.
  bool batched = true;
  // The most one batch's argument may hold (batchMemoryCut()).
  size_t maxBatchBytes = batchMemoryCut();
  // True lets the next batch of the round run while the current one is read,
  // two virsh processes at a time: a long round then takes about half as
  // long on a host with more than one core. The next batch's answers are
  // kept until the current one's are handed over, so they come in call order
  // still, but later than they arrived: only for calls whose answers are not
  // timed where they are taken (a dominfo's CPU time is).
  bool overlap = false;
};

// Answers one call: its index and its result, the whole standard output of a
// run that exited 0 or that run's error.
using VirshAnswer = std::function<void(size_t index, Result<std::string> out)>;

// Whether a call not answered by its batch is still worth a run of its own
// (the answers so far may have made it moot). Asked just before such a run;
// an unwanted call is never answered.
using VirshWanted = std::function<bool(size_t index)>;

// Runs the calls as program "virsh", through as few processes as their
// arguments allow, the calls spread evenly over them, and hands each answer
// over in call order, always on the calling thread.
// `trouble` counts the batches that failed, across the rounds of a cycle.
void runVirshCalls(CommandRunner& runner, const std::vector<VirshCall>& calls,
                   const VirshCallSettings& settings, const VirshAnswer& answer,
                   const VirshWanted& wanted, BatchTrouble& trouble);

// The call as one command of a batch, each argument bare when virsh's own
// parser takes it as it stands (a UUID, "vda") and single-quoted otherwise;
// empty when an argument cannot go into a batch as it would go into
// a run of its own: a quote, a line break or another control character, or
// a leading "-" that virsh would read as an option (a misread option ends a
// whole batch unanswered), except the daemon's own ("--details", the listing's).
[[nodiscard]] std::string batchCommand(const VirshCall& call);

// Hands a call's answer over as a run of its own would give it: asked again
// in a run of its own (when still wanted) unless answered or failed.
void answerSection(CommandRunner& runner, const VirshCallSettings& settings, const VirshCall& call,
                   size_t index, SectionAnswer a, const VirshAnswer& answer,
                   const VirshWanted& wanted);

// A fresh marker: a prefix no output can foresee, drawn from the system's
// random source.
[[nodiscard]] std::string freshBatchMarker();

}  // namespace kvmd
