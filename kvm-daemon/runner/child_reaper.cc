// The children left behind after their kill: a short list under a lock,
// swept with non-blocking waits whenever a program is about to start.
#include "kvm-daemon/runner/child_reaper.h"

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/go_format.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "kvm-daemon/runner/live_children.h"
#include "kvm-daemon/runner/process_table.h"

namespace kvmd {
namespace {

struct LeftBehind {
  pid_t pid;
  pid_t target;
};

Mutex g_mu;
std::vector<LeftBehind> g_left GUARDED_BY(g_mu);

// The program's name as the kernel knows it (the child may have run another
// program since it started), or its number when that cannot be read.
std::string programName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (std::getline(in, name) && !name.empty()) return name;
  return "pid " + std::to_string(pid);
}

}  // namespace

void leaveBehind(pid_t pid, pid_t target) {
  // The one that has not ended: the child, or once it has, one of its group.
  pid_t stuck = pid;
  if (target < 0 && childExited(pid)) stuck = runningInGroup(-target).value_or(pid);
  std::string name = programName(stuck);
  size_t count = 0;
  {
    MutexLock lock(g_mu);
    g_left.push_back({pid, target});
    count = g_left.size();
  }
  logLine(marked(kMarkWarn, "Warning: \"" + name + "\" (pid " + std::to_string(stuck) +
                                ") did not end within " + formatDuration(kKilledChildGrace) +
                                " of being killed; left to be reaped once it ends (" +
                                std::to_string(count) + " waiting)"));
}

size_t sweepLeftBehind(ChildKernel& kernel) {
  MutexLock lock(g_mu);
  // The groups whose leader has ended, looked for in one pass over /proc.
  std::vector<pid_t> led;
  for (const LeftBehind& c : g_left) {
    if (c.target < 0 && kernel.ended(c.pid)) led.push_back(-c.target);
  }
  std::vector<pid_t> running;
  if (!led.empty()) {
    forEachRunningProcess([&](pid_t, pid_t pgrp) {
      if (std::find(led.begin(), led.end(), pgrp) != led.end() &&
          std::find(running.begin(), running.end(), pgrp) == running.end()) {
        running.push_back(pgrp);
      }
      return running.size() == led.size();
    });
  }
  std::erase_if(g_left, [&](const LeftBehind& c) {
    if (!kernel.ended(c.pid)) return false;
    // A child leading a group of its own goes with the last of its group.
    if (c.target < 0 && std::find(running.begin(), running.end(), -c.target) != running.end()) {
      return false;
    }
    removeLiveChild(c.target);
    int status = 0;
    ::waitpid(c.pid, &status, WNOHANG);
    return true;
  });
  return g_left.size();
}

std::optional<Error> leftBehindRefusal(ChildKernel& kernel) {
  size_t waiting = sweepLeftBehind(kernel);
  if (waiting < kMostLeftBehind) return std::nullopt;
  return Error("not started: " + std::to_string(waiting) + " killed programs have not ended yet");
}

}  // namespace kvmd
