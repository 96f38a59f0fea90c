// The children left behind after their kill: a short list under a lock,
// swept with non-blocking waits whenever a program is about to start.
#include "kvm-daemon/runner/child_reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/go_format.h"
#include "common/log.h"
#include "common/retry_interrupted.h"
#include "kvm-daemon/runner/deadline.h"
#include "kvm-daemon/runner/live_children.h"
#include "kvm-daemon/runner/test_seams.h"

namespace kvmd {
namespace {

struct LeftBehind {
  pid_t pid;
  pid_t target;
};

std::mutex g_mu;
std::vector<LeftBehind> g_left;  // guarded by g_mu
std::atomic<bool> g_held{false};
std::atomic<bool> g_membersHeld{false};

// How often the wait after a kill looks at a group's other processes: they
// take a kill together with the leader, so one look mostly finds them gone.
constexpr std::chrono::milliseconds kGroupLook{5};

// The program's name as the kernel knows it (the child may have run another
// program since it started), or its number when that cannot be read.
std::string programName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (std::getline(in, name) && !name.empty()) return name;
  return "pid " + std::to_string(pid);
}

// True when the child has ended; it stays unreaped.
bool exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // nothing left to reap
  }
  return info.si_pid == pid;
}

bool hasEnded(pid_t pid) { return !g_held.load() && exited(pid); }

// The state and process group in a /proc/<pid>/stat line: "pid (comm) S ppid
// pgrp ...", where the name may hold anything, parentheses too.
bool readStat(std::string_view line, char& state, pid_t& pgrp) {
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = line.substr(close + 1);
  std::array<std::string_view, 3> fields;  // state, ppid, pgrp
  for (std::string_view& f : fields) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    f = rest.substr(0, rest.find(' '));
    rest.remove_prefix(f.size());
  }
  if (fields[0].size() != 1) return false;
  state = fields[0][0];
  const char* last = fields[2].data() + fields[2].size();
  const auto [end, ec] = std::from_chars(fields[2].data(), last, pgrp);
  return ec == std::errc() && end == last;
}

// Calls f(pid, pgrp) for every process that has not ended (a zombie has),
// until f returns true. The kernel tells a group's processes only through
// /proc (kill(-pgid, 0) counts an unreaped leader); when /proc cannot be
// read, no process is seen, and a group counts as ended with its leader.
template <class F>
void forEachRunningProcess(F f) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return;
  std::array<char, 1024> buf;
  while (const dirent* e = ::readdir(proc.get())) {
    pid_t pid = 0;
    const std::string_view name(e->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    const std::string path = "/proc/" + std::string(name) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    char state = 0;
    pid_t pgrp = 0;
    if (n <= 0 || !readStat(std::string_view(buf.data(), static_cast<size_t>(n)), state, pgrp)) {
      continue;
    }
    if (state != 'Z' && state != 'X' && f(pid, pgrp)) return;
  }
}

// A process of the group `pgid` that has not ended, its leader included.
std::optional<pid_t> runningInGroup(pid_t pgid) {
  std::optional<pid_t> found;
  forEachRunningProcess([&](pid_t pid, pid_t pgrp) {
    if (pgrp == pgid) found = pid;
    return found.has_value();
  });
  return found;
}

}  // namespace

void killChild(pid_t target) {
  if (target < 0 && g_membersHeld.load()) target = -target;
  ::kill(target, SIGKILL);
}

bool endsAfterKill(int pidfd, pid_t group) {
  if (g_held.load()) return false;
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

void leaveBehind(pid_t pid, pid_t target) {
  // The one that has not ended: the child, or once it has, one of its group.
  pid_t stuck = pid;
  if (target < 0 && exited(pid)) stuck = runningInGroup(-target).value_or(pid);
  std::string name = programName(stuck);
  size_t count = 0;
  {
    std::lock_guard lock(g_mu);
    g_left.push_back({pid, target});
    count = g_left.size();
  }
  logLine(marked(kMarkWarn, "Warning: \"" + name + "\" (pid " + std::to_string(stuck) +
                                ") did not end within " + formatDuration(kKilledChildGrace) +
                                " of being killed; left to be reaped once it ends (" +
                                std::to_string(count) + " waiting)"));
}

size_t sweepLeftBehind() {
  std::lock_guard lock(g_mu);
  // The groups whose leader has ended, looked for in one pass over /proc.
  std::vector<pid_t> led;
  for (const LeftBehind& c : g_left) {
    if (c.target < 0 && hasEnded(c.pid)) led.push_back(-c.target);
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
    if (!hasEnded(c.pid)) return false;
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

std::optional<Error> leftBehindRefusal() {
  size_t waiting = sweepLeftBehind();
  if (waiting < kMostLeftBehind) return std::nullopt;
  return Error("not started: " + std::to_string(waiting) + " killed programs have not ended yet");
}

ScopedKilledChildrenHeld::ScopedKilledChildrenHeld() { g_held.store(true); }
ScopedKilledChildrenHeld::~ScopedKilledChildrenHeld() { g_held.store(false); }

ScopedKilledGroupMembersHeld::ScopedKilledGroupMembersHeld() { g_membersHeld.store(true); }
ScopedKilledGroupMembersHeld::~ScopedKilledGroupMembersHeld() { g_membersHeld.store(false); }

}  // namespace kvmd
