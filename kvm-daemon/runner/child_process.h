// A started child, owned until it is reaped.
#pragma once

#include <sys/types.h>

#include "kvm-daemon/runner/child_kernel.h"
#include "kvm-daemon/runner/descriptors.h"

namespace kvmd {

// Owns a started child until it is reaped: whatever way run() leaves, no
// zombie stays behind and no child outlives a failed run unnoticed. While it
// runs, the child is in the live-children table, so a terminating signal
// ends it (with its group) before the daemon goes. Its pidfd tells when it
// ends, both to the run and to the wait after a kill.
class Child {
 public:
  // `kernel` kills it and tells when it has ended; it must outlive the child.
  Child(pid_t pid, bool ownGroup, ChildKernel& kernel);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) end();
  }

  // The child, and with its own group everything it started that stayed in
  // it. Once killed, a child with its own group ends only with its group.
  void kill();

  pid_t pid() const { return pid_; }
  // True for a bounded run's child, which leads a process group of its own.
  bool leadsGroup() const { return ownGroup_; }
  // -1 and the error number when no pidfd could be opened.
  int pidfd() const { return pidfd_.get(); }
  int pidfdErrno() const { return pidfdErrno_; }

  // Waits for the child to end and reaps it: for a child that has ended or
  // is let run to its end. Its table entry goes first, while the child's
  // number (and its group's) cannot have been handed on yet. `ended` when its
  // pidfd has told so already: no wait is needed before the entry goes. A
  // killed group that has not ended a moment after the child is left behind
  // with the child unreaped, as end() leaves it; the child's wait status all
  // the same.
  int wait(bool ended = false);

  // Kills the child and reaps it, unless it or the rest of its group has not
  // ended a moment after the kill (a process in uninterruptible sleep): then
  // it is left behind, to be reaped once they have, and the caller goes on.
  // -1 then, the wait status otherwise.
  int end();

 private:
  pid_t target() const { return ownGroup_ ? -pid_ : pid_; }
  pid_t group() const { return ownGroup_ ? pid_ : 0; }
  // Forgets the ended child's table entry and reaps it.
  int reap();

  pid_t pid_;
  bool ownGroup_;
  ChildKernel& kernel_;
  bool killed_ = false;
  UniqueFd pidfd_;
  int pidfdErrno_ = 0;
};

}  // namespace kvmd
