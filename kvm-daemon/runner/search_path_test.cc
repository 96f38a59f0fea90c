// Finding a program: PATH split as the kernel reads it, the first executable
// regular file on it, a name with a slash taken as given.
#include "kvm-daemon/runner/search_path.h"

#include <filesystem>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kvm-daemon/runner/process_runner.h"
#include "tests/support/env.h"
#include "tests/support/process_runner_fixture.h"

namespace kvmd {
namespace {

namespace fs = std::filesystem;

using test::ProcessRunnerTest;
using test::ScopedEnv;

TEST(SplitSearchPathTest, KeepsEmptyEntries) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  const Case kCases[] = {
      {"", {""}},
      {"/bin", {"/bin"}},
      {"/usr/bin:/bin", {"/usr/bin", "/bin"}},
      {"/bin:", {"/bin", ""}},
      {":/bin::.", {"", "/bin", "", "."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitSearchPath(c.in), c.want);
  }
}

TEST_F(ProcessRunnerTest, ProgramNotOnPath) {
  ScopedEnv path("PATH", dir_.c_str());
  auto r = runner_.run(Command{"nproc", {}, std::nullopt});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exec: \"nproc\": executable file not found in $PATH");
  EXPECT_EQ(r.error().kind(), ErrorKind::kNotFound);
  auto l = runner_.lookPath("nproc");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), "exec: \"nproc\": executable file not found in $PATH");
  EXPECT_EQ(l.error().kind(), ErrorKind::kNotFound);
}

TEST_F(ProcessRunnerTest, LookPathTakesFirstExecutableRegularFile) {
  writeFile("a/tool", "#!/bin/sh\necho a\n", 0644);  // not executable
  fs::create_directories(dir_ / "b/tool");           // a directory
  std::string c = writeFile("c/tool", "#!/bin/sh\necho c\n", 0755);
  writeFile("d/tool", "#!/bin/sh\necho d\n", 0755);
  std::string path = (dir_ / "a").string() + ":" + (dir_ / "b").string() + ":" +
                     (dir_ / "c").string() + "/:" + (dir_ / "d").string();
  ScopedEnv env("PATH", path.c_str());

  auto l = runner_.lookPath("tool");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_EQ(*l, (dir_ / "c/tool").string());
  auto r = runner_.run(Command{"tool", {}, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "c\n");
}

// A program in the current directory is never found through an empty or
// relative PATH entry.
TEST_F(ProcessRunnerTest, LookPathSkipsEmptyAndRelativeEntries) {
  writeFile("here", "#!/bin/sh\necho here\n", 0755);
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  {
    ScopedEnv env("PATH", ":.:./:relative");
    EXPECT_FALSE(runner_.lookPath("here").has_value());
    auto r = runner_.run(Command{"here", {}, std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "exec: \"here\": executable file not found in $PATH");
  }
  {
    ScopedEnv env("PATH", "");
    EXPECT_FALSE(runner_.lookPath("here").has_value());
  }
  fs::current_path(cwd);
}

TEST_F(ProcessRunnerTest, NameWithSlashRunsAsGiven) {
  std::string script = writeFile("bin/stats", "#!/bin/sh\necho \"$0 $1\"\n", 0755);
  auto r = runner_.run(Command{script, {"x"}, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, script + " x\n");
  auto l = runner_.lookPath(script);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(*l, script);
}

}  // namespace
}  // namespace kvmd
