// What the runner asks the kernel about the children it kills and starts,
// behind one seam: a runner's owner passes the kernel it runs on (leveldb's
// Env, ninja's CommandRunner), the real one unless a test stands in for what
// it cannot make the kernel do on demand (hold a killed child, hold the rest
// of a killed group, take a signal between a child's start and its record).
// Any thread: the real kernel keeps no state.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace kvmd {

// How long a killed child may take to end before it is left behind: a
// process in uninterruptible sleep takes its kill only when the kernel lets
// go of it, which may be never, and waiting would hold up the heartbeat or
// the collector all that time. An ordinary process ends within microseconds of SIGKILL; one with a
// large address space to tear down within a fraction of a second.
inline constexpr std::chrono::milliseconds kKilledChildGrace{500};

class ChildKernel {
 public:
  // The kernel the daemon runs on; lives as long as the process.
  static ChildKernel& real();

  virtual ~ChildKernel() = default;

  // Sends SIGKILL: `target` is -pgid for a child leading a group of its own
  // (the group goes), its pid otherwise.
  virtual void kill(pid_t target);

  // True when the child has ended; it stays unreaped.
  [[nodiscard]] virtual bool ended(pid_t pid);

  // Waits up to kKilledChildGrace for a child that was just killed to end,
  // through its pidfd, and for a child leading a group of its own (`group`,
  // its pid; 0 for none) for every other process of the group to end too;
  // true once they have (the child is not reaped here), and without a pidfd
  // (-1), where only an unbounded wait is left.
  [[nodiscard]] virtual bool endsAfterKill(int pidfd, pid_t group);

  // Called in the spawning thread with each new child's pid, after
  // posix_spawn has returned and before the child is recorded, where nothing
  // may allocate or take a lock. The real kernel does nothing here.
  virtual void started(pid_t /*pid*/) {}
};

}  // namespace kvmd
