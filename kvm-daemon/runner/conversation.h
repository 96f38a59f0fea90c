// A program kept running across exchanges: each exchange writes to its
// standard input and reads what it prints on standard output and standard
// error, until its reader has all it waits for. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <string_view>

#include "kvm-daemon/runner/command.h"

namespace kvmd {

class Conversation {
 public:
  // Ends the program with its process group and reaps it (or leaves it to
  // child_reaper.h when it does not end after its kill).
  virtual ~Conversation() = default;

  // Writes `input` as the program takes it while handing what it prints to
  // `sink` (standard error through takeError) as it arrives. The exchange
  // ends well when the sink says stop: the program is kept for the next one.
  // Anything else ends the program and fails, worded as a streamed run's
  // failures are: "exit status 0" or "signal: killed" when it ended, "killed
  // after exceeding the time limit of 1m0s" (kTimeLimit) when no progress
  // came within the command's limit, renewed by each progress step, or
  // "killed after exceeding the overall time limit of 10m0s" (kTimeLimit)
  // when the exchange as a whole took the command's overall limit. A program
  // that ended, or printed on standard error, while no exchange was under way
  // is not used again: it fails the exchange before anything is written.
  [[nodiscard]] virtual Status exchange(std::string_view input, OutputSink& sink) = 0;

  // The program's resident memory in bytes, 0 when it cannot be read.
  [[nodiscard]] virtual size_t residentBytes() const = 0;
};

}  // namespace kvmd
