// The built programs run as a user without any privilege (nobody: no home, in
// no group of libvirt's) on the real hypervisor of tests/hypervisor/setup.sh,
// whose libvirtd lets any local user open a read-only connection, as polkit's
// monitoring rule does on a stock host. What they report, the statistics
// tool's figures and the host's included, must be what root's run reports;
// named no libvirt, such a user must be told so once and never report an
// empty host. Skipped unless KVMD_HYPERVISOR_URI is set
// (tests/support/hypervisor.h); needs root, to run the programs as nobody.

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvm-daemon/runner/process_runner.h"
#include "tests/panel/daemon_process.h"
#include "tests/panel/panel_server.h"
#include "tests/support/cycle_equivalence.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/hypervisor_daemon.h"
#include "tests/support/installed_stats_tool.h"
#include "tests/support/record_json.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kDeadline = test::kHypervisorDeadline;
constexpr char kUser[] = "nobody";
constexpr char kGroup[] = "nogroup";

// One run of a built program: its log messages and standard output.
struct ProgramRun {
  std::optional<int> status;
  std::vector<std::string> log;
  std::string out;
  std::string stderrText;
};

class HypervisorUnprivilegedTest : public test::HypervisorDaemonTest {
 protected:
  void SetUp() override {
    HypervisorDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::geteuid(), 0u) << "these tests run the programs as " << kUser << " and need root";
    auto setpriv = runner_.lookPath("setpriv");
    ASSERT_TRUE(setpriv.has_value()) << setpriv.error().message() << " (util-linux)";
    setpriv_ = *setpriv;
    // The user must reach the built programs: every folder on the way
    // searchable, the files executable by others.
    for (const char* program : {KVMD_DAEMON_BINARY, KVMD_SNAPSHOT_BINARY}) {
      auto r = runner_.run(Command{setpriv_, asUser({"test", "-x", program}), 30s});
      ASSERT_TRUE(r.has_value()) << kUser << " cannot run " << program
                                 << ": make the build readable by others";
    }
  }

  // The arguments of setpriv that run `command` as the user, with no
  // supplementary group and, leaving root, no capability.
  static std::vector<std::string> asUser(std::vector<std::string> command) {
    std::vector<std::string> args = {std::string("--reuid=") + kUser,
                                     std::string("--regid=") + kGroup, "--clear-groups", "--"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  // A program started as root, or as the user, with exactly this environment
  // (PATH added).
  std::unique_ptr<panel::ChildProcess> start(bool unprivileged, const std::string& program,
                                             std::vector<std::string> args,
                                             std::vector<std::string> env) {
    env.push_back("PATH=" + test::currentPath());
    std::unique_ptr<panel::ChildProcess> child;
    if (unprivileged) {
      args.insert(args.begin(), program);
      child = std::make_unique<panel::ChildProcess>(setpriv_, asUser(std::move(args)), env);
    } else {
      child = std::make_unique<panel::ChildProcess>(program, args, env);
    }
    EXPECT_EQ(child->error(), "");
    return child;
  }

  // kvm-daemon-snapshot on the test's connection, HOME as the installed
  // daemon's user has it for the user.
  ProgramRun snapshot(bool unprivileged) {
    const std::string home = unprivileged ? "/nonexistent" : home_.path().string();
    auto child = start(unprivileged, KVMD_SNAPSHOT_BINARY, {"--compact"},
                       {"HOME=" + home, "LIBVIRT_DEFAULT_URI=" + uri()});
    ProgramRun r;
    r.status = child->waitExit(300s);
    r.stderrText = child->stderrText();
    r.log = panel::logMessages(r.stderrText);
    r.out = child->stdoutText();
    return r;
  }

  ProcessRunner runner_;
  std::string setpriv_;
};

// The same guests, one cycle each with the statistics tool installed: first
// as root, then as the user. Records, log lines and the host's facts must
// agree; counters may only have grown, and the figures sampled over an
// interval may differ.
TEST_F(HypervisorUnprivilegedTest, SnapshotAsUserEqualsRootsWithTheStatisticsTool) {
  test::InstalledStatsTool tool(KVMD_STATS_BINARY);
  ASSERT_EQ(tool.error(), "");
  const ProgramRun root = snapshot(false);
  const ProgramRun user = snapshot(true);
  ASSERT_EQ(root.status, 0) << root.stderrText;
  ASSERT_EQ(user.status, 0) << user.stderrText;
  const json rootDoc = json::parse(root.out, nullptr, false);
  const json userDoc = json::parse(user.out, nullptr, false);
  ASSERT_FALSE(rootDoc.is_discarded()) << root.out;
  ASSERT_FALSE(userDoc.is_discarded()) << user.out;

  const json& rootDetails = rootDoc["metrics"]["kvm_details"];
  const json& userDetails = userDoc["metrics"]["kvm_details"];
  ASSERT_TRUE(rootDetails.is_array()) << root.stderrText;
  ASSERT_TRUE(userDetails.is_array()) << user.stderrText;
  ASSERT_GE(rootDetails.size(), 3u);  // setup.sh's guests, and any other
  // The user's run took the running guest's figures from the tool, as root's.
  EXPECT_TRUE(std::any_of(user.log.begin(), user.log.end(), [](const std::string& m) {
    return m.starts_with("📊 Applying kvm-stats for VM kvmd-run: ");
  })) << user.stderrText;
  // Every log line (a host probe that fails writes one) and every record.
  test::expectSameCycle({test::recordsFromJSON(rootDetails), root.log},
                        {test::recordsFromJSON(userDetails), user.log}, true);

  // The host's facts are the same; its counters only grow.
  const json& r = rootDoc["metrics"];
  const json& u = userDoc["metrics"];
  for (const char* key :
       {"hostname", "cpu_cores", "cpu_model", "total_memory", "total_disk", "kvm_instances"}) {
    EXPECT_EQ(u[key], r[key]) << key;
  }
  for (const char* key : {"network_rx_bytes", "network_tx_bytes", "uptime_seconds"}) {
    EXPECT_GE(u[key].get<uint64_t>(), r[key].get<uint64_t>()) << key;
  }
  for (const char* key : {"memory_usage", "disk_usage"}) {
    EXPECT_GT(u[key].get<double>(), 0.0) << key;
  }
  EXPECT_GT(u["uptime_seconds"].get<uint64_t>(), 0u);
}

// Named no libvirt, libvirt's default for a user other than root is the
// user's own session: a private libvirt that virsh would start, reporting no
// domains with status 0. The user here has a home of its own, where such a
// session could start. The daemon says once which libvirt it reaches and how
// to name the host's, starts no session, and no heartbeat claims an empty
// host: the inventory stays null.
TEST_F(HypervisorUnprivilegedTest, DaemonAsUserNamingNoLibvirtSaysSoAndReportsNoEmptyHost) {
  test::TempDir home;
  const passwd* pw = ::getpwnam(kUser);
  ASSERT_NE(pw, nullptr) << "no user " << kUser;
  ASSERT_EQ(::chown(home.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  panel::PanelServer server;
  ASSERT_EQ(server.start(), "");
  auto daemon = start(true, KVMD_DAEMON_BINARY, {},
                      {"PANEL_URL=" + server.url(), "REPORTING_KEY=unprivileged-key",
                       "HEARTBEAT_INTERVAL_SECONDS=1", "HOME=" + home.path().string()});
  // Two cycles failed, or one stored (a session's empty host).
  const std::string listFailed = "❌ Failed to run 'virsh list --all --uuid --name': exit status 1";
  ASSERT_TRUE(daemon->waitForStderr(
      [&](const std::string& log) {
        auto m = panel::logMessages(log);
        return std::count(m.begin(), m.end(), listFailed) >= 2 ||
               std::any_of(m.begin(), m.end(), test::isStored);
      },
      kDeadline))
      << daemon->stderrText();
  ASSERT_TRUE(server.waitForRequests(3, kDeadline)) << daemon->stderrText();
  daemon->kill();

  const std::string log = daemon->stderrText();
  const auto messages = panel::logMessages(log);
  const std::string warning =
      "⚠️  No libvirt connection named: as user nobody (not root), virsh and kvm-stats reach "
      "that user's own libvirt session (qemu:///session), not the host's; set "
      "LIBVIRT_DEFAULT_URI=qemu:///system (in /etc/default/kvm-daemon) to reach the host's "
      "libvirt";
  EXPECT_EQ(std::count(messages.begin(), messages.end(), warning), 1) << log;
  EXPECT_FALSE(std::any_of(messages.begin(), messages.end(), test::isStored)) << log;
  for (const auto& req : server.requests()) {
    const json body = json::parse(req.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << req.body;
    EXPECT_TRUE(body["metrics"]["kvm_details"].is_null()) << body["metrics"].dump();
    EXPECT_EQ(body["metrics"]["kvm_instances"], 0);
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".cache/libvirt/libvirt-sock"))
      << "a libvirt session was started for " << kUser;
}

}  // namespace
}  // namespace kvmd
