// Kernels that do on demand what the real one does only on a bad day, for
// the runner's tests: a runner made with one of these runs real programs and
// keeps them the way such a kernel would.
#pragma once

#include <sys/types.h>

#include "kvm-daemon/runner/child_kernel.h"

namespace kvmd::test {

// Holds killed children: a killed child counts as not having ended, both
// right after its kill and at every sweep through this kernel (it is in fact
// a zombie, reaped by the first sweep through the real kernel).
class KilledChildrenHeld final : public ChildKernel {
 public:
  bool ended(pid_t) override { return false; }
  bool endsAfterKill(int, pid_t) override { return false; }
};

// Holds the other processes of a killed group (a df in a pipeline, in
// uninterruptible sleep): a kill reaches a group's leader alone, and the rest
// of the group runs on, as such processes would, until the test ends them.
class KilledGroupMembersHeld final : public ChildKernel {
 public:
  void kill(pid_t target) override { ChildKernel::kill(target < 0 ? -target : target); }
};

}  // namespace kvmd::test
