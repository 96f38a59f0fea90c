// The built daemon against the loopback panel: start-up lines, the requests as
// the panel receives them, a failing answer and the recovery, the key kept out
// of the log. libvirt's test driver stands in for the hypervisor.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/panel/daemon_process.h"
#include "tests/panel/panel_server.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;
using panel::RecordedRequest;

// Whether `want` appears in `lines` in this order, other lines allowed between.
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  auto it = lines.begin();
  for (const auto& w : want) {
    it = std::find(it, lines.end(), w);
    if (it == lines.end()) return false;
    ++it;
  }
  return true;
}

bool hasFullInventory(const RecordedRequest& r) {
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (doc.is_discarded()) return false;
  const auto& details = doc["metrics"]["kvm_details"];
  return details.is_array() && details.size() == 4;
}

TEST(DaemonEndToEndTest, ReportsToThePanel) {
  panel::PanelServer panel;
  ASSERT_EQ(panel.start(), "");
  panel.queueStatuses({200, 500});  // then 200 for ever

  const std::string key = "e2e-key-" + std::to_string(::getpid());
  const std::string fixture = std::string(KVMD_SOURCE_DIR) + "/tests/fixtures/demo-host.xml";
  panel::ChildProcess daemon(KVMD_DAEMON_BINARY, {},
                             {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                              "LIBVIRT_DEFAULT_URI=test://" + fixture, "PANEL_URL=" + panel.url() + "/",
                              "REPORTING_KEY=" + key, "HEARTBEAT_INTERVAL_SECONDS=1"});
  ASSERT_EQ(daemon.error(), "");

  // Deadlines only guard against a hang; nothing here measures time.
  const std::string recovered = "✅ Heartbeat #3 sent successfully (recovered after 1 failures)";
  ASSERT_TRUE(daemon.waitForStderr(
      [&](const std::string& s) { return s.find(recovered) != std::string::npos; }, 90s))
      << daemon.stderrText();
  // The collector's first cycle over the fixture's four domains reaches a heartbeat.
  bool inventory = false;
  for (size_t n = 4; !inventory && n <= 64 && panel.waitForRequests(n, 60s); ++n) {
    inventory = hasFullInventory(panel.requests()[n - 1]);
  }
  daemon.kill();
  EXPECT_TRUE(inventory);

  auto log = panel::logMessages(daemon.stderrText());
  ASSERT_GE(log.size(), 5u);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  EXPECT_TRUE(log[0].starts_with("🚀 Starting Quarno KVM Daemon v3.0.0 (commit: ")) << log[0];
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.begin() + 5),
            (std::vector<std::string>{"📡 Push-based metrics reporting mode",
                                      "🌐 Panel URL: " + panel.url() + "/",
                                      "⏰ Heartbeat interval: 1s",
                                      "🖥️  Hostname: " + std::string(host)}));
  EXPECT_TRUE(inOrder(log, {"✅ Initial heartbeat sent successfully",
                            "❌ Heartbeat #2 failed (1/3): server returned status 500", recovered}))
      << daemon.stderrText();
  EXPECT_EQ(daemon.stderrText().find(key), std::string::npos);
  EXPECT_EQ(daemon.stdoutText(), "");

  auto reqs = panel.requests();
  ASSERT_GE(reqs.size(), 3u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    const RecordedRequest& r = reqs[i];
    const std::string seq = std::to_string(i + 1);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/daemon/heartbeat");
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept-Encoding", "Content-Type",
                                               "Authorization", "User-Agent", "X-Daemon-Version",
                                               "X-Heartbeat-Seq", "Content-Length"}));
    EXPECT_EQ(r.header("Authorization"), "Bearer " + key);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "Quarno-KVM-Daemon/3.0.0");
    EXPECT_EQ(r.header("X-Daemon-Version"), "3.0.0");
    EXPECT_EQ(r.header("X-Heartbeat-Seq"), seq);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

    auto doc = nlohmann::ordered_json::parse(r.body, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.body;
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "hostname", "version", "metrics",
                                              "heartbeat_seq"}));
    EXPECT_EQ(doc["hostname"], host);
    EXPECT_EQ(doc["version"], "3.0.0");
    EXPECT_EQ(doc["heartbeat_seq"].dump(), seq);
    EXPECT_EQ(doc["metrics"]["hostname"], host);
    EXPECT_GT(doc["metrics"]["cpu_cores"].get<int64_t>(), 0);
    EXPECT_GT(doc["metrics"]["total_memory"].get<uint64_t>(), 0u);
  }
  if (inventory) {
    auto doc = nlohmann::json::parse(reqs.back().body);
    std::vector<std::string> states;
    for (const auto& d : doc["metrics"]["kvm_details"]) {
      states.push_back(d["name"].get<std::string>() + " " + d["state"].get<std::string>());
    }
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (std::vector<std::string>{"build1 paused", "db1 running", "old1 shut off",
                                                "web1 running"}));
    EXPECT_EQ(doc["metrics"]["kvm_instances"], 4);
  }
}

}  // namespace
}  // namespace kvmd
