#include "kvm-daemon/main/heartbeat_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/log_capture.h"
#include "tests/panel/panel_server.h"
#include "tests/support/runner.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;
using panel::PanelServer;

TEST(HeartbeatURLTest, JoinsThePath) {
  struct Case {
    const char* panel;
    const char* want;
  };
  const Case kCases[] = {
      {"https://panel.example.com", "https://panel.example.com/api/v1/daemon/heartbeat"},
      {"https://panel.example.com/", "https://panel.example.com/api/v1/daemon/heartbeat"},
      {"https://panel.example.com//", "https://panel.example.com//api/v1/daemon/heartbeat"},
      {"http://10.0.0.1:8080/prefix/", "http://10.0.0.1:8080/prefix/api/v1/daemon/heartbeat"},
      {"http://p/?q=1", "http://p/?q=1/api/v1/daemon/heartbeat"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.panel);
    EXPECT_EQ(heartbeatURL(c.panel), c.want);
  }
}

// Sends that fail or succeed as scripted, one per heartbeat.
struct ScriptedSends {
  std::deque<bool> outcomes;
  std::vector<uint64_t> seqs;

  Status operator()(uint64_t seq) {
    seqs.push_back(seq);
    bool ok = outcomes.front();
    outcomes.pop_front();
    if (ok) return {};
    return std::unexpected(Error("server returned status 500"));
  }
};

TEST(HeartbeatCounterTest, CountsConsecutiveFailures) {
  struct Case {
    const char* name;
    std::deque<bool> outcomes;  // the initial heartbeat first
    std::vector<std::string> log;
  };
  const std::string fail = "server returned status 500";
  const std::string warn = "⚠️  Multiple consecutive failures - panel may be unreachable";
  const Case kCases[] = {
      {"five failures after a success",
       {true, false, false, false, false, false},
       {"✅ Initial heartbeat sent successfully", "❌ Heartbeat #2 failed (1/3): " + fail,
        "❌ Heartbeat #3 failed (2/3): " + fail, "❌ Heartbeat #4 failed (3/3): " + fail, warn,
        "❌ Heartbeat #5 failed (4/3): " + fail, warn, "❌ Heartbeat #6 failed (5/3): " + fail,
        warn}},
      {"initial failure then recovery",
       {false, true, true},
       {"⚠️  Initial heartbeat failed: " + fail,
        "✅ Heartbeat #2 sent successfully (recovered after 1 failures)"}},
      {"initial failure counts toward the warning",
       {false, false, false, true, true},
       {"⚠️  Initial heartbeat failed: " + fail, "❌ Heartbeat #2 failed (2/3): " + fail,
        "❌ Heartbeat #3 failed (3/3): " + fail, warn,
        "✅ Heartbeat #4 sent successfully (recovered after 3 failures)"}},
      {"successes are quiet", {true, true, true}, {"✅ Initial heartbeat sent successfully"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedSends sends{c.outcomes, {}};
    ScopedLogCapture log;
    HeartbeatCounter counter([&](uint64_t seq) { return sends(seq); });
    counter.sendInitial();
    while (!sends.outcomes.empty()) counter.sendNext();
    EXPECT_EQ(log.lines(), c.log);
    std::vector<uint64_t> wantSeqs;
    for (uint64_t i = 1; i <= c.outcomes.size(); ++i) wantSeqs.push_back(i);
    EXPECT_EQ(sends.seqs, wantSeqs);
  }
}

TEST(InventoryWatchTest, WarnsOnceWhenStaleAndOnceWhenUpdated) {
  using Stamp = InventorySlot::Stamp;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    Stamp stamp;
    std::chrono::steady_clock::duration now;  // after t0
    std::vector<std::string> log;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string stale = "⚠️  KVM inventory is stale: ";
  const Case kCases[] = {
      {"a stored inventory stops being replaced",
       {{{t0, true}, 4min + 59s, {}},
        {{t0, true}, 5min, {}},
        {{t0, true},
         5min + 12s + 900ms,
         {stale + "last stored 5m12s ago; heartbeats carry it unchanged"}},
        {{t0, true}, 6min, {}},
        {{t0 + 7min + 3s, true}, 7min + 4s, {"✅ KVM inventory updated again after 7m3s"}},
        {{t0 + 7min + 3s, true}, 12min + 3s, {}},
        {{t0 + 7min + 3s, true},
         12min + 4s,
         {stale + "last stored 5m1s ago; heartbeats carry it unchanged"}}}},
      {"none stored since start-up",
       {{{t0, false},
         5min + 1s,
         {stale + "none stored since start-up 5m1s ago; heartbeats carry no inventory"}},
        {{t0, false}, 9min, {}},
        {{t0 + 10min, true},
         10min,
         {"✅ KVM inventory stored for the first time, 10m0s after start-up"}}}},
      {"replaced while stale and at once stale again",
       {{{t0, true}, 6min, {stale + "last stored 6m0s ago; heartbeats carry it unchanged"}},
        {{t0 + 7min, true},
         13min,
         {"✅ KVM inventory updated again after 7m0s",
          stale + "last stored 6m0s ago; heartbeats carry it unchanged"}}}},
      {"replaced in time: quiet",
       {{{t0, true}, 4min, {}}, {{t0 + 4min, true}, 8min, {}}, {{t0 + 8min, true}, 13min, {}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InventoryWatch watch;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      ScopedLogCapture log;
      watch.check(c.steps[i].stamp, t0 + c.steps[i].now);
      EXPECT_EQ(log.lines(), c.steps[i].log);
    }
  }
}

class SendHeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(panel_.start(), "");
    auto c = HttpClient::create();
    ASSERT_TRUE(c.has_value());
    client_ = std::move(*c);
    config_.panelURL = panel_.url() + "/";
    config_.reportingKey = "k-3f9a";
    config_.heartbeatInterval = 5s;
    runner_.lookPathResult.reset();
  }

  Status send(uint64_t seq, CommandRunner& runner) {
    HeartbeatDeps deps{*client_, {runner, slot_, [] { return std::string("kvm-host-1"); }}};
    return sendHeartbeat(config_, seq, deps);
  }

  ScopedLogCapture log_;  // the probes' warnings
  PanelServer panel_;
  InventorySlot slot_;
  Config config_;
  std::unique_ptr<HttpClient> client_;
  // Nothing scripted, nothing found: every program "fails", so the snapshot is
  // all zeros, as on a host without the tools.
  test::ScriptedRunner runner_;
};

TEST_F(SendHeartbeatTest, PayloadCarriesTheStoredInventoryItself) {
  PayloadSources sources{runner_, slot_, [] { return std::string("h"); }};
  {
    SCOPED_TRACE("nothing stored yet");
    HeartbeatPayload p = buildPayload(1, sources);
    EXPECT_EQ(p.metrics.kvmDetails, nullptr);
    EXPECT_EQ(p.metrics.kvmInstances, 0);
  }
  {
    SCOPED_TRACE("an empty inventory");
    slot_.set({});
    HeartbeatPayload p = buildPayload(2, sources);
    ASSERT_NE(p.metrics.kvmDetails, nullptr);
    EXPECT_TRUE(p.metrics.kvmDetails->empty());
    EXPECT_EQ(p.metrics.kvmInstances, 0);
  }
  {
    SCOPED_TRACE("three domains, with every probe failing");
    std::vector<KVMInstance> vms(3);
    vms[0].name = "web1";
    vms[1].name = "db2";
    vms[2].name = "ci3";
    slot_.set(std::move(vms));
    KVMInventory stored = slot_.get();
    HeartbeatPayload p = buildPayload(3, sources);
    EXPECT_EQ(p.metrics.kvmDetails, stored);  // the very list, not a copy
    EXPECT_EQ(p.metrics.kvmInstances, 3);
  }
}

TEST_F(SendHeartbeatTest, PostsTheSnapshotWithTheKey) {
  ASSERT_TRUE(send(41, runner_).has_value());
  KVMInstance vm;
  vm.name = "web<1>";
  slot_.set({vm});
  ASSERT_TRUE(send(42, runner_).has_value());

  auto reqs = panel_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = reqs[i];
    std::string seq = std::to_string(41 + i);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/daemon/heartbeat");
    EXPECT_EQ(r.header("Authorization"), "Bearer k-3f9a");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "Quarno-KVM-Daemon/" KVMD_PROJECT_VERSION);
    EXPECT_EQ(r.header("X-Daemon-Version"), KVMD_PROJECT_VERSION);
    EXPECT_EQ(r.header("X-Heartbeat-Seq"), seq);
    EXPECT_FALSE(r.body.ends_with("\n"));

    auto doc = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "hostname", "version", "metrics",
                                              "heartbeat_seq"}));
    EXPECT_EQ(doc["hostname"], "kvm-host-1");
    EXPECT_EQ(doc["version"], KVMD_PROJECT_VERSION);
    EXPECT_EQ(doc["heartbeat_seq"].dump(), seq);
    EXPECT_EQ(doc["metrics"]["hostname"], "kvm-host-1");
  }
  // No inventory yet for the first; the stored one for the second.
  EXPECT_TRUE(nlohmann::json::parse(reqs[0].body)["metrics"]["kvm_details"].is_null());
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["metrics"]["kvm_details"][0]["name"], "web<1>");
  EXPECT_NE(reqs[1].body.find("web\\u003c1\\u003e"), std::string::npos);
}

TEST_F(SendHeartbeatTest, OnlyStatus200IsSuccess) {
  for (int status : {201, 204, 301, 401, 500}) {
    SCOPED_TRACE(status);
    panel_.queueStatuses({status});
    Status s = send(1, runner_);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "server returned status " + std::to_string(status));
  }
}

TEST_F(SendHeartbeatTest, RequestErrorsAreWrapped) {
  uint16_t closedPort;
  {
    PanelServer gone;
    ASSERT_EQ(gone.start(), "");
    closedPort = gone.port();
  }
  struct Case {
    std::string url;
    std::string prefix;  // of the whole message
    std::string cause;   // prefix of the wrapped error's message
  };
  const Case kCases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort), "failed to send request: ",
       "Failed to connect to 127.0.0.1 port " + std::to_string(closedPort)},
      {"ftp://127.0.0.1:" + std::to_string(panel_.port()),
       "failed to send request: ", "unsupported protocol scheme \"ftp\""},
      {"127.0.0.1:" + std::to_string(panel_.port()),
       "failed to send request: ", "unsupported protocol scheme \"\""},
      {"http://[::1", "failed to create request: ", "Bad IPv6 address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    config_.panelURL = c.url;
    Status s = send(1, runner_);
    ASSERT_FALSE(s.has_value());
    ASSERT_NE(s.error().cause(), nullptr);
    EXPECT_EQ(s.error().message(), c.prefix + s.error().cause()->message());
    EXPECT_TRUE(s.error().cause()->message().starts_with(c.cause)) << s.error().message();
    EXPECT_EQ(s.error().message().find("k-3f9a"), std::string::npos);
  }
  EXPECT_TRUE(panel_.requests().empty());
}

TEST_F(SendHeartbeatTest, UnencodableSnapshotFailsBeforeSending) {
  KVMInstance vm;
  vm.name = "web1";
  vm.cpuUsage = std::numeric_limits<double>::quiet_NaN();
  slot_.set({vm});
  Status s = send(9, runner_);
  ASSERT_FALSE(s.has_value());
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().message(), "failed to marshal payload: " + s.error().cause()->message());
  EXPECT_TRUE(panel_.requests().empty());
}

}  // namespace
}  // namespace kvmd
