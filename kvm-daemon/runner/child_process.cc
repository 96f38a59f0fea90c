/*
 * Carries a started child from its pidfd to its reaping. Both wait() and end() finish either in
 * reap() or, when a killed child or its group lingers, in leaveBehind(). Either way pid_ becomes
 * -1, so the destructor does not kill a number that may be reused.
 */
#include "kvm-daemon/runner/child_process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/retry_interrupted.h"
#include "kvm-daemon/runner/child_reaper.h"
#include "kvm-daemon/runner/live_children.h"

namespace kvmd {
namespace {

int waitRetrying(pid_t pid) {
  int status = 0;
  if (retryInterrupted([&] { return ::waitpid(pid, &status, 0); }) < 0) return -1;
  return status;
}

// The wait status of a child that has ended, read without reaping it.
int endedStatus(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
  switch (info.si_code) {
    // waitid gives the code and its kind apart; this packs them as waitpid would, so exit status 3
    // becomes 0x300.
    case CLD_EXITED: return W_EXITCODE(info.si_status, 0);
    case CLD_DUMPED: return info.si_status | WCOREFLAG;
    default: return info.si_status;
  }
}

}  // namespace

Child::Child(pid_t pid, bool ownGroup, ChildKernel& kernel)
    : pid_(pid), ownGroup_(ownGroup), kernel_(kernel) {
  // The child is not reaped yet, so its number cannot have been reused.
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd_.get() < 0) pidfdErrno_ = errno;
}

void Child::kill() {
  kernel_.kill(target());
  killed_ = true;
}

int Child::wait(bool ended) {
  siginfo_t info{};
  if (!ended) {
    (void)retryInterrupted(
        [&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); });
  }
  if (killed_ && ownGroup_ && !kernel_.endsAfterKill(pidfd_.get(), group())) {
    // Read before the handover: once listed, the child may be reaped by another thread's sweep and
    // its status lost.
    const int status = endedStatus(pid_);
    leaveBehind(pid_, target());
    pid_ = -1;
    return status;
  }
  return reap();
}

int Child::reap() {
  removeLiveChild(target());
  int status = waitRetrying(pid_);
  pid_ = -1;
  return status;
}

int Child::end() {
  kill();
  // Also true without a pidfd, and then the waitpid in reap() blocks until the child ends.
  if (kernel_.endsAfterKill(pidfd_.get(), group())) return reap();
  leaveBehind(pid_, target());
  pid_ = -1;
  return -1;
}

}  // namespace kvmd
