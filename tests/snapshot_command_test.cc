// kvm-daemon-snapshot against libvirt's test driver: the document the daemon
// would send, printed, with no panel configured.
#include <cstdlib>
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
  test::ScopedEnv uri_{"LIBVIRT_DEFAULT_URI", "test://" + test::sourcePath("tests/fixtures/demo-host.xml")};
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
    for (const auto& d : metrics["kvm_details"]) states += d["name"].get<std::string>() + "=" + d["state"].get<std::string>() + " ";
    EXPECT_NE(states.find("=running"), std::string::npos) << states;
    EXPECT_NE(states.find("=paused"), std::string::npos) << states;
    EXPECT_NE(states.find("=shut off"), std::string::npos) << states;
  }
}

TEST_F(SnapshotCommandTest, RejectsUnknownArguments) {
  auto out = runner_.run(Command{KVMD_SNAPSHOT_BINARY, {"--send"}, std::nullopt});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "exit status 2");
}

}  // namespace
}  // namespace kvmd
