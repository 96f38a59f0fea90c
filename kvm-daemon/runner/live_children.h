// The children running right now, as a fixed table a signal handler can read:
// each entry is what kill() needs to end one child, its process group for a
// bounded run (a hung virsh goes with whatever it started) or the child alone
// for an unbounded run, which shares the daemon's group. The runner adds an
// entry when it starts a child and removes it before the child is reaped, so
// an entry never names a number the system may already have handed on. Used
// by every thread that runs programs and by signal handlers; lock-free throughout.
#pragma once

#include <sys/types.h>

namespace kvmd {

// Records a running child: `target` is -pgid for a child in a group of its
// own, its pid otherwise. When the table is full (it holds far more than the
// two threads and the children left behind after a kill ever need) the child
// goes unrecorded.
void addLiveChild(pid_t target);

// Forgets a child recorded with the same target; call before reaping it.
void removeLiveChild(pid_t target);

// How many children are recorded now (for tests).
[[nodiscard]] int liveChildCount();

// On SIGTERM, SIGINT and SIGHUP, kills every recorded child with SIGKILL and
// then lets the signal end the daemon as it would without a handler, so the
// exit status is the signal's. A signal ignored when this is called (a daemon
// started under nohup) stays ignored. False when a handler cannot be set.
[[nodiscard]] bool endChildrenOnTerminationSignals();

}  // namespace kvmd
