// Seams for tests only, standing in for what a test cannot make the kernel do
// on demand; production code never creates one. Each lives for a scope of a
// test and is read by the runner from any thread.
#pragma once

#include <sys/types.h>

namespace kvmd {

// Stands in for a kernel that holds killed children: while one of these
// lives, a killed child counts as not having ended, both right after its kill
// and at every sweep (it is in fact a zombie, reaped by the first sweep after
// this goes).
class ScopedKilledChildrenHeld {
 public:
  ScopedKilledChildrenHeld();
  ~ScopedKilledChildrenHeld();
  ScopedKilledChildrenHeld(const ScopedKilledChildrenHeld&) = delete;
  ScopedKilledChildrenHeld& operator=(const ScopedKilledChildrenHeld&) = delete;
};

// Stands in for a kernel that holds the other processes of a killed group (a
// df in a pipeline, in uninterruptible sleep): while one of these lives,
// killChild reaches a group's leader alone, and the rest of the group runs
// on, as such processes would, until the test ends them.
class ScopedKilledGroupMembersHeld {
 public:
  ScopedKilledGroupMembersHeld();
  ~ScopedKilledGroupMembersHeld();
  ScopedKilledGroupMembersHeld(const ScopedKilledGroupMembersHeld&) = delete;
  ScopedKilledGroupMembersHeld& operator=(const ScopedKilledGroupMembersHeld&) = delete;
};

// While one of these lives, `hook` runs in the spawning thread with each new
// child's pid, after posix_spawn has returned and before the child is
// recorded: the moment at which a terminating signal must not lose the child.
class ScopedChildStartHook {
 public:
  explicit ScopedChildStartHook(void (*hook)(pid_t));
  ~ScopedChildStartHook();
  ScopedChildStartHook(const ScopedChildStartHook&) = delete;
  ScopedChildStartHook& operator=(const ScopedChildStartHook&) = delete;
};

}  // namespace kvmd
