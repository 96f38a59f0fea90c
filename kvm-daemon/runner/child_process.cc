#include "kvm-daemon/runner/child_process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "kvm-daemon/runner/child_reaper.h"
#include "kvm-daemon/runner/live_children.h"

namespace kvmd {
namespace {

int waitRetrying(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

Child::Child(pid_t pid, bool ownGroup) : pid_(pid), ownGroup_(ownGroup) {
  addLiveChild(target());
  // The child is not reaped yet, so its number cannot have been reused.
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd_.get() < 0) pidfdErrno_ = errno;
}

void Child::kill() const { ::kill(target(), SIGKILL); }

int Child::wait(bool ended) {
  siginfo_t info{};
  while (!ended && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  removeLiveChild(target());
  int status = waitRetrying(pid_);
  pid_ = -1;
  return status;
}

int Child::end() {
  kill();
  if (endsAfterKill(pidfd_.get())) return wait();
  leaveBehind(pid_, target());
  pid_ = -1;
  return -1;
}

}  // namespace kvmd
