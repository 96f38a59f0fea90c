/*
 * Starts a program with posix_spawn, with /dev/null as its input and a temporary file for each
 * output stream, so its output can be read at any time and no full pipe can block it. Both wait
 * methods poll: they call reap(), which stores the wait status once, and pid_ and status_ together
 * tell whether a child is left to wait for or to signal.
 */
#include "tests/panel/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kvmd::panel {
namespace {

// Only the name is kept: mkostemp fills in the X's in place and creates the file, which the child
// later opens by path. An unset or empty TMPDIR means /tmp; a failure gives an empty path.
std::string makeTempFile(const char* what) {
  const char* dir = std::getenv("TMPDIR");
  std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kvmd-" + what + "-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return {};
  ::close(fd);
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  outPath_ = makeTempFile("stdout");
  errPath_ = makeTempFile("stderr");
  if (outPath_.empty() || errPath_.empty()) {
    error_ = "cannot create temporary files";
    return;
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_TRUNC, 0);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // posix_spawn returns the error number instead of setting errno. pid_ holds nothing usable
    // then, and -1 tells reap() and kill() that there is no child.
    pid_ = -1;
    error_ = std::string("posix_spawn: ") + std::strerror(rc);
  }
}

ChildProcess::~ChildProcess() {
  kill();
  if (!outPath_.empty()) ::unlink(outPath_.c_str());
  if (!errPath_.empty()) ::unlink(errPath_.c_str());
}

std::string ChildProcess::stdoutText() const { return readFile(outPath_); }
std::string ChildProcess::stderrText() const { return readFile(errPath_); }

// True when nothing is left to wait for, also when no child was started. A child can be reaped
// only once, so its status is kept for later calls.
bool ChildProcess::reap(bool block) {
  if (pid_ < 0) return true;
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = st;
    return true;
  }
  return false;
}

bool ChildProcess::waitForStderr(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done(stderrText())) return true;
    // Reads once more after the end, as the child may have written its last lines between the
    // check above and its exit.
    if (reap(false)) return done(stderrText());
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // status_ is still empty here when the child never started.
  if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

void ChildProcess::kill() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ < 0 || status_) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

std::vector<std::string> logMessages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  // 20 characters, without the literal's NUL. The cut goes by length alone; shorter lines stay
  // whole.
  constexpr size_t kPrefix = sizeof("2026/01/02 03:04:05 ") - 1;
  while (std::getline(in, line))
    out.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
  return out;
}

}  // namespace kvmd::panel
