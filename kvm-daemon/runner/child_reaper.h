// Children that outlive their SIGKILL. A process in uninterruptible sleep (df
// on an NFS mount whose server is gone is the classic case) takes a kill only
// when the kernel lets go of it, which may be never; waiting for it would hold
// up the heartbeat or the collector all that time. So a killed child gets a
// short while to end; one that has not is left behind here and reaped by a
// later run's sweep once it has ended, never by a blocking wait. Used by every
// thread that runs programs; a lock guards the list, and no call waits for
// more than that lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

#include "common/error.h"

namespace kvmd {

// How long a killed child may take to end before it is left behind. An
// ordinary process ends within microseconds of SIGKILL; one with a large
// address space to tear down within a fraction of a second.
inline constexpr std::chrono::milliseconds kKilledChildGrace{500};

// How many children may be left behind at once. At this many no program is
// started (see leftBehindRefusal): another run of the same program would most
// likely hang the same way and add one more unkillable process to the host.
inline constexpr size_t kMostLeftBehind = 16;

// Waits up to kKilledChildGrace, through its pidfd, for a child that was just
// killed to end; true once it has (it is not reaped here), and without a pidfd
// (-1), where only an unbounded wait is left.
[[nodiscard]] bool endsAfterKill(int pidfd);

// Takes over a killed child that has not ended: it is reaped by the first
// sweep after it ends. `target` is its entry in the live-children table,
// removed just before it is reaped. Logs one warning line naming the program
// and how many children are left behind now.
void leaveBehind(pid_t pid, pid_t target);

// Reaps every child left behind that has ended, without waiting; how many
// are still left behind.
size_t sweepLeftBehind();

// Sweeps first; then the error a run fails with while kMostLeftBehind
// children are left behind ("not started: 16 killed programs have not ended
// yet"), nothing otherwise.
[[nodiscard]] std::optional<Error> leftBehindRefusal();

// For tests, standing in for a kernel that holds killed children: while one
// of these lives, a killed child counts as not having ended, both right after
// its kill and at every sweep (it is in fact a zombie, reaped by the first
// sweep after this goes).
class ScopedKilledChildrenHeld {
 public:
  ScopedKilledChildrenHeld();
  ~ScopedKilledChildrenHeld();
  ScopedKilledChildrenHeld(const ScopedKilledChildrenHeld&) = delete;
  ScopedKilledChildrenHeld& operator=(const ScopedKilledChildrenHeld&) = delete;
};

}  // namespace kvmd
