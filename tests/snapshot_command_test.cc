// kvm-daemon-snapshot against libvirt's test driver: the document the daemon
// would send, printed, with no panel configured.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvm-daemon/runner/process_runner.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace kvmd {
namespace {

class SnapshotCommandTest : public ::testing::Test {
 protected:
  test::ScopedEnv panelURL_{"PANEL_URL", nullptr};
  test::ScopedEnv reportingKey_{"REPORTING_KEY", nullptr};
  test::ScopedEnv uri_{"LIBVIRT_DEFAULT_URI",
                       "test://" + test::sourcePath("tests/fixtures/demo-host.xml")};
  ProcessRunner runner_;
};

TEST_F(SnapshotCommandTest, PrintsTheDocumentWithTheInventory) {
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "pretty");
    Command cmd{KVMD_SNAPSHOT_BINARY, {}, std::nullopt};
    if (compact) cmd.args.push_back("--compact");
    auto out = runner_.run(cmd);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_FALSE(out->empty());
    EXPECT_EQ(out->back(), '\n');
    // Compact output is exactly one line; pretty output is indented.
    EXPECT_EQ(out->find('\n') == out->size() - 1, compact);

    auto doc = nlohmann::json::parse(*out);
    EXPECT_EQ(doc["version"], KVMD_PROJECT_VERSION);
    EXPECT_EQ(doc["heartbeat_seq"], 1);
    const auto& metrics = doc["metrics"];
    ASSERT_TRUE(metrics["kvm_details"].is_array());
    EXPECT_EQ(metrics["kvm_instances"], metrics["kvm_details"].size());
    std::string states;
    for (const auto& d : metrics["kvm_details"])
      states += d["name"].get<std::string>() + "=" + d["state"].get<std::string>() + " ";
    EXPECT_NE(states.find("=running"), std::string::npos) << states;
    EXPECT_NE(states.find("=paused"), std::string::npos) << states;
    EXPECT_NE(states.find("=shut off"), std::string::npos) << states;
  }
}

// A run that fails is shown with the first lines of its standard error
// beside its failure, escaped as the log escapes any outside text: what an
// operator needs to see why virsh failed (polkit, a missing socket). Only the
// first five lines, and the daemon's own log never shows them.
//
// The cycle was incomplete, so the document goes without an inventory and the
// command says so, with a status of its own for scripts. Run with the
// service's environment, it keeps the panel's key from the programs it runs,
// even from one that reads its parent's environment block.
TEST_F(SnapshotCommandTest, AFailedRunShowsTheFirstLinesOfItsStandardError) {
  test::TempDir dir;
  const std::filesystem::path virsh = dir.path() / "virsh";
  const std::filesystem::path seen = dir.path() / "parent-environment";
  test::ScopedEnv key("REPORTING_KEY", "snapshot-secret-key");
  test::writeFile(
      virsh,
      "#!/bin/sh\n"
      "cat /proc/$PPID/environ > '" +
          seen.string() +
          "' 2>&1\n"
          "printf 'error: failed to connect to the hypervisor\\n' >&2\n"
          "printf 'error: Failed to connect socket to \\047/nope\\047: No such file\\n' >&2\n"
          "printf '\\033[31mred\\ttab\\n4\\n5 is the last\\n6 is not shown\\n' >&2\n"
          "exit 1\n");
  std::filesystem::permissions(virsh, std::filesystem::perms::owner_all);
  test::ScopedEnv path("PATH", dir.path().string() + ":" + test::currentPath());
  Command cmd = shellCommand("\"$0\" --compact 2>&1 >/dev/null; echo \"exit status $?\"");
  cmd.args.push_back(KVMD_SNAPSHOT_BINARY);
  cmd.timeLimit = std::chrono::minutes(4);
  auto log = runner_.run(cmd);
  ASSERT_TRUE(log.has_value()) << log.error().message();
  EXPECT_TRUE(
      log->ends_with("❌ The inventory collection was partial or incomplete: the "
                     "document carries no inventory\nexit status 3\n"))
      << *log;
  EXPECT_EQ(test::readFile(seen).find("snapshot-secret-key"), std::string::npos);
  EXPECT_NE(log->find("❌ Failed to run 'virsh list --all --uuid --name': exit status 1; "
                      "standard error: error: failed to connect to the hypervisor\\n"
                      "error: Failed to connect socket to '/nope': No such file\\n"
                      "\\x1b[31mred\\ttab\\n4\\n5 is the last\n"),
            std::string::npos)
      << *log;
  EXPECT_EQ(log->find("6 is not shown"), std::string::npos) << *log;
}

TEST_F(SnapshotCommandTest, RejectsUnknownArguments) {
  auto out = runner_.run(Command{KVMD_SNAPSHOT_BINARY, {"--send"}, std::nullopt});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "exit status 2");
}

}  // namespace
}  // namespace kvmd
