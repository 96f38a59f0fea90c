// Children that outlive their SIGKILL (such as df on a dead NFS mount), left
// behind here and reaped by a later run's sweep, never by a blocking wait.
// Every thread that runs programs; a lock guards the list.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

#include "common/error.h"
#include "kvm-daemon/runner/child_kernel.h"

namespace kvmd {

// How many children may be left behind at once. At this many no program is
// started (see leftBehindRefusal): another run of the same program would most
// likely hang the same way and add one more unkillable process to the host.
inline constexpr size_t kMostLeftBehind = 16;

// Takes over a killed child that has not ended, or whose group has not: it is
// reaped by the first sweep after it and its group have ended. Until then a
// group's leader stays unreaped, which keeps the group's number from being
// handed on (a shell whose df hangs in a pipeline ends at once, the df not).
// `target` is its entry in the live-children table, removed just before it is
// reaped. Logs one warning line naming the program that has not ended (the
// child, or one of its group) and how many children are left behind now.
void leaveBehind(pid_t pid, pid_t target);

// Reaps every child left behind that has ended (as `kernel` tells), without
// waiting; how many are still left behind.
size_t sweepLeftBehind(ChildKernel& kernel = ChildKernel::real());

// Sweeps first; then the error a run fails with while kMostLeftBehind
// children are left behind ("not started: 16 killed programs have not ended
// yet"), nothing otherwise.
[[nodiscard]] std::optional<Error> leftBehindRefusal(ChildKernel& kernel);

}  // namespace kvmd
