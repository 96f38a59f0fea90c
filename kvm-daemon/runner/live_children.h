// The children running right now, as a fixed table the terminating signals'
// handler reads to end them. Every thread that runs programs, and signal
// handlers; lock-free throughout.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace kvmd {

// Each entry is what kill() needs to end one child: its process group for a
// bounded run (a hung virsh goes with whatever it started), the child alone
// for an unbounded run, which shares the daemon's group. A child is recorded
// as it starts (ChildStart) and its entry removed before it is reaped, so an
// entry never names a number the system may already have handed on.
//
// Brackets the start of one child, from just before posix_spawn until the
// child is recorded. Meanwhile the terminating signals are blocked in this
// thread, and the ending of the children (by their handler in another
// thread, or endLiveChildrenAndExit) waits for the bracket to close before it
// reads the table: a child started at the very moment a signal came is
// recorded and killed with the others, never left to outlive the daemon.
class ChildStart {
 public:
  ChildStart();
  ~ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

  // False once the children are being ended: no child may start then.
  [[nodiscard]] bool allowed() const { return allowed_; }

  // Records the child just started: `target` is -pgid for a child in a group
  // of its own, its pid otherwise. When the table is full (it holds far more
  // than the two threads and the children left behind after a kill ever
  // need) the child goes unrecorded. Once the children are being ended the
  // child is killed at once.
  void record(pid_t target);

 private:
  sigset_t oldMask_;
  bool allowed_ = false;
};

// Forgets a child recorded with the same target; call before reaping it.
void removeLiveChild(pid_t target);

// How many children are recorded now (for tests).
[[nodiscard]] int liveChildCount();

// True once the children are being ended (for tests).
[[nodiscard]] bool liveChildrenEnding();

// On SIGTERM, SIGINT and SIGHUP, kills every recorded child with SIGKILL and
// then lets the signal end the daemon as it would without a handler, so the
// exit status is the signal's. A signal ignored when this is called (a daemon
// started under nohup) stays ignored. False when a handler cannot be set.
[[nodiscard]] bool endChildrenOnTerminationSignals();

// Kills every recorded child as the terminating signals do, then ends the
// process at once with `status`, without waiting for its other threads or
// flushing anything: for a command that gives up on a thread still running
// programs. No child starts once this has begun.
[[noreturn]] void endLiveChildrenAndExit(int status);

}  // namespace kvmd
