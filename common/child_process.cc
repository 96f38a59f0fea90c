/*
 * Registers a child as live, then either waits and reaps it, or kills it and hands it over if it
 * does not end.
 */
#include "common/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "common/child_reaper.h"
#include "common/live_children.h"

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

Child::Child(pid_t pid, bool ownGroup) : pid_(pid), ownGroup_(ownGroup) { addLiveChild(target()); }

void Child::kill() const { ::kill(target(), SIGKILL); }

int Child::wait() {
  siginfo_t info{};
  // WNOWAIT leaves the ended child unreaped, so its pid cannot be reused before the table entry is
  // removed.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  removeLiveChild(target());
  int status = waitRetrying(pid_);
  pid_ = -1;
  return status;
}

int Child::end() {
  kill();
  if (endsAfterKill(pid_)) return wait();
  leaveBehind(pid_, target());
  pid_ = -1;
  return -1;
}

}  // namespace kvmd
