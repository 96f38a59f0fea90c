#include "kvm-daemon/runner/process_table.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace kvmd {
namespace {

namespace fs = std::filesystem;

// A process's name may hold anything the kernel's stat line wraps in
// parentheses, parentheses and what reads as the fields after them included:
// a program named "a) Z 1 2 (b", leading a group of its own, runs until it is
// killed, counts as ended once it has (a zombie), and as ended for good once
// reaped.
TEST(ProcessTableTest, ANameThatReadsAsFieldsIsNotTakenForThem) {
  test::TempDir tmp("kvmd-process-table");
  const fs::path program = tmp.path() / "a) Z 1 2 (b";
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);

  posix_spawnattr_t attr;
  ASSERT_EQ(::posix_spawnattr_init(&attr), 0);
  ASSERT_EQ(::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP), 0);
  ASSERT_EQ(::posix_spawnattr_setpgroup(&attr, 0), 0);
  std::string path = program.string();
  char arg[] = "300";
  char* argv[] = {path.data(), arg, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, envp), 0);
  ::posix_spawnattr_destroy(&attr);

  EXPECT_EQ(runningInGroup(pid), pid);
  EXPECT_FALSE(childExited(pid));

  ::kill(pid, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(childExited(pid));
  EXPECT_EQ(runningInGroup(pid), std::nullopt);

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(childExited(pid));  // nothing left to reap
}

}  // namespace
}  // namespace kvmd
