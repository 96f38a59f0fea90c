// One virsh for the daemon's life: an interactive virsh kept from cycle to
// cycle answers the collector's calls, the listing included, each as a run of
// its own would. COLLECTOR THREAD only.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvm-daemon/runner/command_runner.h"
#include "kvm-daemon/runner/conversation.h"
#include "kvm-daemon/virsh/virsh_answers.h"
#include "kvm-daemon/virsh/virsh_call.h"
#include "kvm-daemon/virsh/virsh_command.h"

namespace kvmd {

struct VirshSessionSettings {
  // Each answer's limit: the wait from one answer to the next.
  std::chrono::nanoseconds timeLimit = kVirshTimeLimit;
  size_t outputLimit = kDefaultOutputLimit;
  // A session is replaced after this many cycles (about 40 minutes at the
  // collector's pace), or once it holds more memory than this (an
  // interactive virsh holds about 20 MiB and stays there: this is a guard).
  size_t mostCycles = 1000;
  size_t mostResidentBytes = size_t{64} << 20;
  // How much one input line may hold; a call longer than this has a line of
  // its own.
  size_t lineBytes = 2048;
  // A session that broke in this many cycles in a row is not started for
  // `restCycles` cycles, twice as many each time it breaks again at once
  // (at most `mostRestCycles`, about five minutes at the collector's pace).
  size_t breaksBeforeRest = 2;
  size_t restCycles = 4;
  size_t mostRestCycles = 64;
};

// A virsh process costs the host far more than the questions it answers:
// loading it and its libraries and opening a libvirt connection is most of a
// short batch's price. A kept virsh pays that once. It reads one input line
// after another, each holding a few calls with their markers (see
// virsh_sections.h; a line is parsed the way an argument batch is, at a cost
// that grows with the square of its length, so lines stay short).
//
// The session is ended, and the next cycle starts another, when it dies or
// exits, gives no answer within the time limit, tells that its libvirt
// connection was lost, prints outside a section (or on standard error
// between exchanges), or has served `mostCycles` cycles or grown past
// `mostResidentBytes`. A session that just failed is not trusted again
// before the next cycle: its caller asks the rest through fresh processes,
// what it held when it broke included. One that breaks cycle after cycle
// rests (breaksBeforeRest, said once each time), so a virsh that never
// answers in a session costs no time limit every cycle.
//
// It also keeps what the collector learned of the virsh program across
// cycles: that it refuses the marker commands, for as long as the same
// program is found.
class VirshSession {
 public:
  explicit VirshSession(CommandRunner& runner, VirshSessionSettings settings = {})
      : runner_(runner), settings_(settings) {}

  // Called as each cycle begins: a session past its bounds is ended, and a
  // session may be started again after one broke, unless it rests.
  void beginCycle();

  // Answers the calls in call order through `answers`, each as a run of its
  // own would; a call whose arguments cannot go into a command line as they
  // would into a run of its own runs on its own in its place. Returns the
  // first call it did not answer: calls.size() when it answered all, less
  // once the session broke, while it rests, or once virsh refused the
  // markers (this cycle, it answers nothing more).
  [[nodiscard]] size_t runCalls(const std::vector<VirshCall>& calls, VirshAnswers& answers);

  // How many sessions have been started.
  [[nodiscard]] size_t started() const { return started_; }
  // True while the session of this cycle is broken.
  [[nodiscard]] bool broken() const { return broken_; }
  // The running session's resident memory in bytes; 0 without one.
  [[nodiscard]] size_t residentBytes() const { return virsh_ ? virsh_->residentBytes() : 0; }

  // Whether the virsh program found at `path` refused the marker commands
  // (the same program: the same path, and the same file, unchanged); and
  // remembering that it did.
  [[nodiscard]] bool markersRefused(const std::string& path) const;
  void noteMarkersRefused(const std::string& path);

 private:
  // Asks calls [first, end) in one exchange; the first call it left
  // unanswered (`end` when it answered all).
  size_t exchange(const std::vector<VirshCall>& calls, const std::vector<std::string>& commands,
                  size_t first, size_t end, VirshAnswers& answers);
  // Ends the session for this cycle; `why` is logged, and counts towards a
  // rest, unless empty.
  void breakOff(const std::string& why);

  CommandRunner& runner_;
  VirshSessionSettings settings_;
  std::unique_ptr<Conversation> virsh_;
  size_t cycles_ = 0;
  size_t started_ = 0;
  bool broken_ = false;
  // Breaks in consecutive cycles and the rest they earned.
  bool asked_ = false;  // this cycle asked the session something
  size_t breakStreak_ = 0;
  size_t lastRest_ = 0;
  size_t restLeft_ = 0;
  bool resting_ = false;
  std::string refusing_;  // the program that refused the markers
};

}  // namespace kvmd
