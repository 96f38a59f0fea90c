#include "kvm-daemon/runner/search_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kvm-daemon/runner/system_text.h"

namespace kvmd {
namespace {

bool hasSlash(std::string_view s) { return s.find('/') != std::string_view::npos; }

// Empty when the path names an executable regular file, the reason otherwise.
std::string executableProblem(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "stat " + path + ": " + errnoText(errno);
  if (S_ISDIR(st.st_mode)) return errnoText(EISDIR);
  if (!S_ISREG(st.st_mode)) return errnoText(EACCES);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errnoText(errno);
  return {};
}

Error lookError(ErrorKind kind, std::string_view name, const std::string& reason) {
  return Error(kind, "exec: \"" + std::string(name) + "\": " + reason);
}

}  // namespace

std::vector<std::string_view> splitSearchPath(std::string_view path) {
  std::vector<std::string_view> dirs;
  while (true) {
    size_t colon = path.find(':');
    dirs.push_back(path.substr(0, colon));
    if (colon == std::string_view::npos) return dirs;
    path.remove_prefix(colon + 1);
  }
}

Result<std::string> findProgram(std::string_view name) {
  if (hasSlash(name)) {
    std::string path(name);
    std::string problem = executableProblem(path);
    if (!problem.empty()) return std::unexpected(lookError(ErrorKind::kNotStarted, name, problem));
    return path;
  }
  if (!name.empty()) {
    const char* env = std::getenv("PATH");
    for (std::string_view dir : splitSearchPath(env != nullptr ? env : "")) {
      // An empty or relative entry would run programs out of whatever the
      // current directory happens to be; such entries are passed over.
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (executableProblem(candidate).empty()) return candidate;
    }
  }
  return std::unexpected(
      lookError(ErrorKind::kNotFound, name, "executable file not found in $PATH"));
}

bool pathSearchableByChild() {
  const char* env = std::getenv("PATH");
  if (env == nullptr) return false;
  for (std::string_view dir : splitSearchPath(env)) {
    if (dir.empty() || dir.front() != '/') return false;
  }
  return true;
}

}  // namespace kvmd
