#include "kvm-daemon/runner/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

namespace kvmd {
namespace {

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

}  // namespace

bool childExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // nothing left to reap
  }
  return info.si_pid == pid;
}

void forEachRunningProcess(const std::function<bool(pid_t pid, pid_t pgrp)>& f) {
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

std::optional<pid_t> runningInGroup(pid_t pgid) {
  std::optional<pid_t> found;
  forEachRunningProcess([&](pid_t pid, pid_t pgrp) {
    if (pgrp == pgid) found = pid;
    return found.has_value();
  });
  return found;
}

}  // namespace kvmd
