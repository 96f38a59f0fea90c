// The kernel's view of processes, read without reaping anything: whether a
// child has ended, and which processes of a group still run (through /proc).
// Any thread: nothing is kept between calls.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace kvmd {

// True when the child has ended (or there is nothing left to reap); it stays
// unreaped.
[[nodiscard]] bool childExited(pid_t pid);

// Calls f(pid, pgrp) for every process that has not ended (a zombie has),
// until f returns true. The kernel tells a group's processes only through
// /proc (kill(-pgid, 0) counts an unreaped leader); when /proc cannot be
// read, no process is seen, and a group counts as ended with its leader.
void forEachRunningProcess(const std::function<bool(pid_t pid, pid_t pgrp)>& f);

// A process of the group `pgid` that has not ended, its leader included.
[[nodiscard]] std::optional<pid_t> runningInGroup(pid_t pgid);

}  // namespace kvmd
