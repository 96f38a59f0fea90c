// Looks at a running process from outside, through /proc only: its open
// descriptors, threads, memory and children. The soak test samples the daemon
// with it; nothing here needs the process's cooperation.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvmd::soak {

struct ProcSample {
  double seconds = 0;  // since the soak began
  bool alive = false;
  // Open descriptors, in all and by kind. Pipes come and go with every child
  // (its output pipe and pidfd per running child); sockets with the panel
  // connection.
  int fds = -1;
  int pipes = 0;
  int sockets = 0;
  int otherFds = 0;
  int threads = -1;
  int64_t rssKiB = -1;         // VmRSS
  int64_t rssAnonKiB = -1;     // RssAnon: the process's private heap and stacks
  int children = 0;            // direct children still running
  std::vector<pid_t> zombies;  // direct children that ended and were not reaped
  // "fd -> target" of every descriptor, kept for failure messages.
  std::vector<std::string> fdTargets;
};

inline std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "Name:\t value kB" lines of /proc/<pid>/status; -1 when absent.
inline int64_t statusField(const std::string& status, const std::string& name) {
  size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  std::istringstream in(status.substr(at + name.size() + 2));
  int64_t v = -1;
  in >> v;
  return v;
}

// State letter and parent of a process from /proc/<pid>/stat; false when gone.
// The command name in parentheses may itself hold spaces and parentheses.
inline bool statOf(pid_t pid, char& state, pid_t& ppid) {
  std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(stat.substr(close + 1));
  long parent = 0;
  if (!(in >> state >> parent)) return false;
  ppid = static_cast<pid_t>(parent);
  return true;
}

template <class F>
void forEachPid(F&& f) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    f(static_cast<pid_t>(pid));
  }
  ::closedir(d);
}

inline ProcSample sampleProcess(pid_t pid) {
  ProcSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  char state = 0;
  pid_t ppid = 0;
  if (!statOf(pid, state, ppid) || state == 'Z' || state == 'X') return s;
  s.alive = true;

  const std::string status = readSmallFile(dir + "/status");
  s.threads = static_cast<int>(statusField(status, "Threads"));
  s.rssKiB = statusField(status, "VmRSS");
  s.rssAnonKiB = statusField(status, "RssAnon");

  s.fds = 0;
  if (DIR* d = ::opendir((dir + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512];
      ssize_t n = ::readlink((dir + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
      // Closed between listing and looking: a pipe of a child that just ended.
      if (n <= 0) continue;
      std::string t(target, static_cast<size_t>(n));
      ++s.fds;
      // A run holds its output pipe and the pidfd that watches its program:
      // both come and go with the child, so both count with the pipes.
      if (t.starts_with("pipe:") || t == "anon_inode:[pidfd]") {
        ++s.pipes;
      } else if (t.starts_with("socket:")) {
        ++s.sockets;
      } else {
        ++s.otherFds;
      }
      s.fdTargets.push_back(std::string(e->d_name) + " -> " + t);
    }
    ::closedir(d);
  }

  forEachPid([&](pid_t p) {
    char st = 0;
    pid_t parent = 0;
    if (!statOf(p, st, parent) || parent != pid) return;
    if (st == 'Z') {
      s.zombies.push_back(p);
    } else {
      ++s.children;
    }
  });
  return s;
}

// The running child of this process that executes `exe` (a path), or -1.
inline pid_t findChildRunning(const std::string& exe) {
  char want[PATH_MAX];
  char* real = ::realpath(exe.c_str(), want);
  const std::string wanted = real != nullptr ? std::string(real) : exe;
  const pid_t self = ::getpid();
  pid_t found = -1;
  forEachPid([&](pid_t p) {
    char st = 0;
    pid_t parent = 0;
    if (found >= 0 || !statOf(p, st, parent) || parent != self) return;
    char target[4096];
    ssize_t n =
        ::readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted) found = p;
  });
  return found;
}

}  // namespace kvmd::soak
