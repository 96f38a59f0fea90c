#include "kvm-daemon/runner/child_kernel.h"

#include <poll.h>
#include <signal.h>

#include <thread>

#include "common/retry_interrupted.h"
#include "kvm-daemon/runner/deadline.h"
#include "kvm-daemon/runner/process_table.h"

namespace kvmd {
namespace {

// How often the wait after a kill looks at a group's other processes: they
// take a kill together with the leader, so one look mostly finds them gone.
constexpr std::chrono::milliseconds kGroupLook{5};

}  // namespace

ChildKernel& ChildKernel::real() {
  static ChildKernel kernel;
  return kernel;
}

void ChildKernel::kill(pid_t target) { ::kill(target, SIGKILL); }

bool ChildKernel::ended(pid_t pid) { return childExited(pid); }

bool ChildKernel::endsAfterKill(int pidfd, pid_t group) {
  // Without a pidfd there is no bounded wait; the caller waits as it always did.
  if (pidfd < 0) return true;
  pollfd p{pidfd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + kKilledChildGrace;
  const int n = retryInterrupted([&] { return ::poll(&p, 1, pollTimeoutMs(deadline)); });
  if (n == 0) return false;
  if (group == 0) return true;
  for (;;) {
    if (!runningInGroup(group)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kGroupLook);
  }
}

}  // namespace kvmd
