// The children left behind after their kill: a short list under a lock,
// swept with non-blocking waits whenever a program is about to start.
#include "kvm-daemon/runner/child_reaper.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/go_format.h"
#include "common/log.h"
#include "kvm-daemon/runner/deadline.h"
#include "kvm-daemon/runner/live_children.h"

namespace kvmd {
namespace {

struct LeftBehind {
  pid_t pid;
  pid_t target;
};

std::mutex g_mu;
std::vector<LeftBehind> g_left;  // guarded by g_mu
std::atomic<bool> g_held{false};

// The program's name as the kernel knows it (the child may have run another
// program since it started), or its number when that cannot be read.
std::string programName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (std::getline(in, name) && !name.empty()) return name;
  return "pid " + std::to_string(pid);
}

// True when the child has ended; it stays unreaped.
bool hasEnded(pid_t pid) {
  if (g_held.load()) return false;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // nothing left to reap
  }
  return info.si_pid == pid;
}

}  // namespace

bool endsAfterKill(int pidfd) {
  if (g_held.load()) return false;
  // Without a pidfd there is no bounded wait; the caller waits as it always did.
  if (pidfd < 0) return true;
  pollfd p{pidfd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + kKilledChildGrace;
  int n = 0;
  while ((n = ::poll(&p, 1, pollTimeoutMs(deadline))) < 0 && errno == EINTR) {
  }
  return n != 0;
}

void leaveBehind(pid_t pid, pid_t target) {
  std::string name = programName(pid);
  size_t count = 0;
  {
    std::lock_guard lock(g_mu);
    g_left.push_back({pid, target});
    count = g_left.size();
  }
  logLine(marked(kMarkWarn, "Warning: \"" + name + "\" (pid " + std::to_string(pid) +
                                ") did not end within " + formatDuration(kKilledChildGrace) +
                                " of being killed; left to be reaped once it ends (" +
                                std::to_string(count) + " waiting)"));
}

size_t sweepLeftBehind() {
  std::lock_guard lock(g_mu);
  std::erase_if(g_left, [](const LeftBehind& c) {
    if (!hasEnded(c.pid)) return false;
    removeLiveChild(c.target);
    int status = 0;
    ::waitpid(c.pid, &status, WNOHANG);
    return true;
  });
  return g_left.size();
}

std::optional<Error> leftBehindRefusal() {
  size_t waiting = sweepLeftBehind();
  if (waiting < kMostLeftBehind) return std::nullopt;
  return Error("not started: " + std::to_string(waiting) + " killed programs have not ended yet");
}

ScopedKilledChildrenHeld::ScopedKilledChildrenHeld() { g_held.store(true); }
ScopedKilledChildrenHeld::~ScopedKilledChildrenHeld() { g_held.store(false); }

}  // namespace kvmd
