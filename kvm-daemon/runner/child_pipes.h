// A child's pipes and the one loop that feeds and reads them, for a run, a
// streamed run and each exchange with a kept program alike. Used by the
// thread that runs the child.
#pragma once

#include <string_view>

#include "common/error.h"
#include "kvm-daemon/runner/child_process.h"
#include "kvm-daemon/runner/command.h"
#include "kvm-daemon/runner/deadline.h"
#include "kvm-daemon/runner/descriptors.h"

namespace kvmd {

// The daemon's ends of a child's pipes; an end not made stays -1. `in` is
// non-blocking, so a child that stops reading never holds up the daemon.
struct ChildPipes {
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
};

// How pumping ended.
struct Pumped {
  bool exited = false;    // the program has ended
  bool timedOut = false;  // the deadline passed first
  bool stopped = false;   // the intake wanted no more
  bool closed = false;    // standard output came to its end (PumpEnd::kOutputCloses)
};

// When pumping ends besides the program's end, the intake's stop and the
// deadline: a run reads on to its program's end, whoever else holds the
// pipe; a kept program that closed its standard output can answer nothing
// more, so the end of that output is its end.
enum class PumpEnd { kProgramEnds, kOutputCloses };

// Writes `input` to the child and hands what it prints on the pipes it has to
// `intake` until the program ends, the intake says stop, or the deadline
// passes, whichever comes first; progress renews the deadline. When the
// program ends, its leftovers go (endLeftovers) and what is in its pipes then
// is its last output: taken, and nothing more waited for.
[[nodiscard]] Result<Pumped> pumpChild(ChildPipes& pipes, Child& child, std::string_view input,
                                       Deadline& deadline, OutputSink& intake,
                                       PumpEnd end = PumpEnd::kProgramEnds);

// For a program that has ended: when something it started still holds one of
// its pipes, the program's process group (a bounded run's own) is killed.
void endLeftovers(Child& child, const ChildPipes& pipes);

}  // namespace kvmd
