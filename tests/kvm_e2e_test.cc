// The built daemon against the loopback panel and libvirt's test driver: the
// heartbeats carry the KVM inventory, and a domain that starts failing keeps
// the last complete inventory on the wire instead of a partial one.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "kvm-daemon/runner/process_runner.h"
#include "tests/panel/daemon_process.h"
#include "tests/panel/panel_server.h"
#include "tests/support/env.h"
#include "tests/support/fake_virsh.h"
#include "tests/support/files.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::sourcePath;
using test::TempDir;
using test::writeFile;

constexpr auto kDeadline = 90s;

bool hasLine(const std::string& log, const std::string& message) {
  for (const auto& m : panel::logMessages(log)) {
    if (m == message) return true;
  }
  return false;
}

// kvm_details of the first heartbeat from request `from` on whose inventory
// satisfies `want`, waiting for new heartbeats as they come.
std::optional<json> awaitInventory(const panel::PanelServer& server, size_t from,
                                   const std::function<bool(const json&)>& want) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  size_t i = from;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!server.waitForRequests(i + 1, 1s)) continue;
    json body = json::parse(server.requests().at(i++).body, nullptr, false);
    if (body.is_discarded()) continue;
    const json& details = body["metrics"]["kvm_details"];
    if (want(details)) return details;
  }
  return std::nullopt;
}

TEST(KVMEndToEndTest, HeartbeatsCarryTheInventoryAndKeepItWhenADomainFails) {
  ProcessRunner runner;
  auto realVirsh = runner.lookPath("virsh");
  ASSERT_TRUE(realVirsh.has_value()) << realVirsh.error().message();

  panel::PanelServer server;
  ASSERT_EQ(server.start(), "");
  TempDir dir;
  const std::string marker = (dir.path() / "fail-db2").string();
  const std::string uri = "test://" + sourcePath("tests/fixtures/kvm/host.xml");

  // virsh is the logging stand-in passing every call to the real one, until
  // the marker makes db2's "dominfo" fail (runs name domains by UUID).
  panel::ChildProcess daemon(
      KVMD_DAEMON_BINARY, {},
      {"PANEL_URL=" + server.url(), "REPORTING_KEY=e2e-key", "HEARTBEAT_INTERVAL_SECONDS=1",
       "PATH=" + test::FakeVirsh::binDir() + ":" + test::currentPath(),
       "HOME=" + dir.path().string(), "LIBVIRT_DEFAULT_URI=" + uri, "FAKE_VIRSH_REAL=" + *realVirsh,
       "FAKE_VIRSH_FAIL_WHEN=" + marker,
       "FAKE_VIRSH_FAIL_ARGS=dominfo 11111111-2222-3333-4444-555555555502",
       "FAKE_VIRSH_LOG=" + (dir.path() / "calls").string()});
  ASSERT_EQ(daemon.error(), "");

  auto stored = awaitInventory(server, 0, [](const json& d) { return d.is_array(); });
  ASSERT_TRUE(stored.has_value()) << daemon.stderrText();
  ASSERT_EQ(stored->size(), 4u) << stored->dump();

  // Each domain as virsh itself prints it.
  test::ScopedEnv env("LIBVIRT_DEFAULT_URI", uri);
  const std::vector<std::string> names = {"web1", "db2", "api4", "idle3"};
  const std::vector<std::string> uuids = {
      "11111111-2222-3333-4444-555555555501", "11111111-2222-3333-4444-555555555502",
      "11111111-2222-3333-4444-555555555504", "11111111-2222-3333-4444-555555555503"};
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    SCOPED_TRACE(name);
    const json& vm = (*stored)[i];
    auto run = [&](const char* sub) {
      return runner.run(Command{"virsh", {sub, name}, std::nullopt}).value_or("?");
    };
    EXPECT_EQ(vm["name"], name);
    EXPECT_EQ(vm["uuid"], uuids[i]);
    EXPECT_EQ(vm["state"], std::string(trim(run("domstate"))));
    EXPECT_EQ(vm["uuid"], std::string(trim(run("domuuid"))));
    EXPECT_EQ(vm["libvirt_xml"], run("dumpxml"));
    std::string info = run("dominfo");
    for (std::string_view line : splitLines(info)) {
      auto f = splitFields(line);
      if (line.starts_with("Max memory:")) {
        EXPECT_EQ(vm["max_memory_kb"], std::stoull(std::string(f[2])));
      } else if (line.starts_with("CPU(s):")) {
        EXPECT_EQ(vm["vcpus"], std::stoll(std::string(f[1])));
      }
    }
  }
  EXPECT_GT((*stored)[0]["disk_read_bytes"].get<uint64_t>(), 0u);

  // From now on db2 fails: every cycle is incomplete and is thrown away.
  writeFile(marker, "");
  ASSERT_TRUE(daemon.waitForStderr(
      [](const std::string& log) {
        return hasLine(log,
                       "⚠️  KVM collector: incomplete collection, retaining previous data: "
                       "incomplete VM collection: got 3/4, failed VMs: [db2]");
      },
      kDeadline))
      << daemon.stderrText();
  std::string log = daemon.stderrText();
  EXPECT_TRUE(hasLine(log, "⚠️  Warning: Could not get details for VM db2: exit status 1"));
  EXPECT_TRUE(hasLine(log,
                      "❌ PARTIAL DATA: collected 3/4 VMs, 1 failed: [db2] - NOT sending KVM "
                      "data to prevent data loss"));

  // Heartbeats sent after that still carry an inventory of all four, db2
  // included, and the same one each time: nothing is stored any more.
  const size_t after = server.requests().size();
  std::vector<json> carried;
  for (size_t n = 0; n < 2; ++n) {
    auto d = awaitInventory(server, after + n, [](const json&) { return true; });
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->is_array());
    ASSERT_EQ(d->size(), 4u);
    EXPECT_EQ((*d)[1]["name"], "db2");
    carried.push_back(*d);
  }
  EXPECT_EQ(carried[0], carried[1]);
  EXPECT_FALSE(hasLine(daemon.stderrText(), "📦 KVM collector: stored 3 complete instances"));
}

}  // namespace
}  // namespace kvmd
