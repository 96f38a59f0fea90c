// Runs a built program (the daemon, the snapshot command) so that it finds no
// statistics tool at /usr/bin/kvm-stats, whatever this host has installed
// there: tests decide what the program sees, not the host. As root the
// program runs in a private mount namespace of its own in which /usr/bin is
// overlaid (read-only) with a folder holding only a whiteout of that name;
// nothing changes outside it. Without root (or where such a mount is
// refused) the program runs as it is when the host has no tool there, and
// otherwise the test cannot decide and skips, saying why.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace kvmd::test {

class HiddenStatsTool {
 public:
  static constexpr char kPath[] = "/usr/bin/kvm-stats";

  HiddenStatsTool() {
    const std::string whiteout = (dir_.path() / "kvm-stats").string();
    // The overlaid /usr/bin takes this folder's owner and mode: as /usr/bin's.
    hidden_ = ::geteuid() == 0 && ::chmod(dir_.path().c_str(), 0755) == 0 &&
              ::mknod(whiteout.c_str(), S_IFCHR | 0000, makedev(0, 0)) == 0 &&
              std::system(shellLine(namespaced("/bin/true", {})).c_str()) == 0;
    std::error_code ec;
    if (!hidden_ && std::filesystem::exists(std::filesystem::symlink_status(kPath, ec))) {
      skip_ = std::string(kPath) +
              " is installed on this host, and only root can hide it from the program under "
              "test (a private mount namespace); run the tests as root, or remove the tool";
    }
  }
  HiddenStatsTool(const HiddenStatsTool&) = delete;
  HiddenStatsTool& operator=(const HiddenStatsTool&) = delete;

  // Empty when the program can be run without the tool; else why not (GTEST_SKIP it).
  [[nodiscard]] const std::string& skip() const { return skip_; }

  // What to start in place of `program` with `args` (the same pid, since each
  // step execs the next). This object must outlive the run.
  [[nodiscard]] std::vector<std::string> wrap(const std::string& program,
                                              const std::vector<std::string>& args) const {
    if (hidden_) return namespaced(program, args);
    std::vector<std::string> command{program};
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

 private:
  [[nodiscard]] std::vector<std::string> namespaced(const std::string& program,
                                                    const std::vector<std::string>& args) const {
    std::vector<std::string> command{
        "/usr/bin/unshare",
        "--mount",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "mount -t overlay kvmd-no-stats-tool -o \"lowerdir=$0:/usr/bin\" /usr/bin && exec \"$@\"",
        dir_.path().string(),
        program};
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  static std::string shellLine(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& word : command) {
      std::string quoted = "'";
      for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      line += quoted + "' ";
    }
    return line + ">/dev/null 2>&1";
  }

  TempDir dir_{"kvmd-no-stats-tool"};
  bool hidden_ = false;
  std::string skip_;
};

}  // namespace kvmd::test
