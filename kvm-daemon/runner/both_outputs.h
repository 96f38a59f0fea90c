// Reading a child's standard output and standard error together while its
// standard input is fed: a streamed run whose reader reads errors too, and
// each exchange with a kept program.
#pragma once

#include <string_view>

#include "common/error.h"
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
  bool stopped = false;   // the sink wanted no more
};

// Writes `input` to the child and hands both outputs to `sink` until the
// program ends (what is in its pipes then is its last word: taken, and
// nothing more waited for), the sink says stop, or the deadline passes.
// Progress renews the deadline. `pidfd` tells when the program ends.
[[nodiscard]] Result<Pumped> pumpChild(ChildPipes& pipes, int pidfd, std::string_view input,
                                       Deadline& deadline, OutputSink& sink);

}  // namespace kvmd
