// The built daemon against the loopback panel: start-up lines, the requests as
// the panel receives them, a failing answer and the recovery, the key kept out
// of the log, odd standard descriptors. libvirt's test driver stands in for
// the hypervisor.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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

std::vector<std::string> daemonEnv(const panel::PanelServer& panel) {
  const std::string fixture = std::string(KVMD_SOURCE_DIR) + "/tests/fixtures/demo-host.xml";
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
          "LIBVIRT_DEFAULT_URI=test://" + fixture, "PANEL_URL=" + panel.url(),
          "REPORTING_KEY=e2e-key", "HEARTBEAT_INTERVAL_SECONDS=1"};
}

// The built daemon with its standard descriptors set up by the caller's file
// actions; killed and reaped when the object goes.
class SpawnedDaemon {
 public:
  SpawnedDaemon(posix_spawn_file_actions_t* actions, const std::vector<std::string>& env) {
    std::vector<char*> argv{const_cast<char*>(KVMD_DAEMON_BINARY), nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc =
        posix_spawn(&pid_, KVMD_DAEMON_BINARY, actions, nullptr, argv.data(), envp.data());
    if (rc != 0) {
      error_ = std::string("posix_spawn: ") + std::strerror(rc);
      pid_ = -1;
    }
  }
  ~SpawnedDaemon() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  SpawnedDaemon(const SpawnedDaemon&) = delete;
  SpawnedDaemon& operator=(const SpawnedDaemon&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }

  // What the daemon's descriptor fd refers to ("/dev/null", "socket:[...]").
  [[nodiscard]] std::string fdTarget(int fd) const {
    const std::string path = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
    char buf[256];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("(closed)") : std::string(buf, static_cast<size_t>(n));
  }

 private:
  pid_t pid_ = -1;
  std::string error_;
};

// Every request the panel got is one whole heartbeat, numbered from 1.
void expectCleanHeartbeats(const std::vector<RecordedRequest>& reqs) {
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/api/v1/daemon/heartbeat");
    EXPECT_EQ(reqs[i].header("X-Heartbeat-Seq"), std::to_string(i + 1));
    auto doc = nlohmann::json::parse(reqs[i].body, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << reqs[i].body.substr(0, 200);
    EXPECT_EQ(doc["heartbeat_seq"], i + 1);
  }
}

TEST(DaemonEndToEndTest, ClosedStandardDescriptorsNeverCarryTheLog) {
  // Started with standard error (and input, output) closed, the descriptors
  // the daemon opens next must not take their numbers: log lines would go
  // into the panel's socket.
  const std::vector<std::vector<int>> kClosed = {{2}, {0, 1, 2}};
  for (const auto& closed : kClosed) {
    SCOPED_TRACE(closed.size());
    panel::PanelServer panel;
    ASSERT_EQ(panel.start(), "");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd <= 2; ++fd) {
      if (std::find(closed.begin(), closed.end(), fd) != closed.end()) {
        posix_spawn_file_actions_addclose(&fa, fd);
      } else {
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
      }
    }
    SpawnedDaemon daemon(&fa, daemonEnv(panel));
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(daemon.error(), "");

    // Guards against a hang only.
    ASSERT_TRUE(panel.waitForRequests(4, 60s));
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(daemon.fdTarget(fd), "/dev/null") << fd;
    expectCleanHeartbeats(panel.requests());
  }
}

TEST(DaemonEndToEndTest, StalledStandardErrorNeverStopsHeartbeats) {
  // A journal that stopped reading: standard error is a pipe that is full
  // before the daemon writes its first line. Heartbeats go on; once the pipe
  // is drained the log says how many lines were lost.
  panel::PanelServer panel;
  ASSERT_EQ(panel.start(), "");
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int size = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(size, 0);
  const std::string filler(static_cast<size_t>(size), '\n');
  ASSERT_EQ(write(fds[1], filler.data(), filler.size()), size);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  SpawnedDaemon daemon(&fa, daemonEnv(panel));
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  ASSERT_EQ(daemon.error(), "");

  // Guards against a hang only.
  const bool flowing = panel.waitForRequests(4, 60s);
  EXPECT_TRUE(flowing) << "no heartbeats while standard error was full";

  // Drain the pipe until the loss notice has come through.
  std::string log;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (log.find(" lost while standard error was blocked\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  expectCleanHeartbeats(panel.requests());

  std::vector<std::string> lines;
  for (const auto& l : panel::logMessages(log)) {
    if (!l.empty()) lines.push_back(l);
  }
  ASSERT_GE(lines.size(), 2u) << log;
  // The line that met the full pipe first is kept whole; then the count.
  EXPECT_TRUE(lines[0].starts_with("🚀 Starting Quarno KVM Daemon")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("⚠️  Log: ")) << lines[1];
}

TEST(DaemonEndToEndTest, ReportsToThePanel) {
  panel::PanelServer panel;
  ASSERT_EQ(panel.start(), "");
  panel.queueStatuses({200, 500});  // then 200 for ever

  const std::string key = "e2e-key-" + std::to_string(::getpid());
  const std::string fixture = std::string(KVMD_SOURCE_DIR) + "/tests/fixtures/demo-host.xml";
  panel::ChildProcess daemon(
      KVMD_DAEMON_BINARY, {},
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
  EXPECT_TRUE(
      log[0].starts_with("🚀 Starting Quarno KVM Daemon v" KVMD_PROJECT_VERSION " (commit: "))
      << log[0];
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.begin() + 5),
            (std::vector<std::string>{
                "📡 Push-based metrics reporting mode", "🌐 Panel URL: " + panel.url() + "/",
                "⏰ Heartbeat interval: 1s", "🖥️  Hostname: " + std::string(host)}));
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
    EXPECT_EQ(r.header("User-Agent"), "Quarno-KVM-Daemon/" KVMD_PROJECT_VERSION);
    EXPECT_EQ(r.header("X-Daemon-Version"), KVMD_PROJECT_VERSION);
    EXPECT_EQ(r.header("X-Heartbeat-Seq"), seq);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

    auto doc = nlohmann::ordered_json::parse(r.body, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.body;
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "hostname", "version", "metrics",
                                              "heartbeat_seq"}));
    EXPECT_EQ(doc["hostname"], host);
    EXPECT_EQ(doc["version"], KVMD_PROJECT_VERSION);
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
