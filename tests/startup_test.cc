// The built daemon started with a controlled environment: the version switch,
// the fatal configuration lines and the start-up lines.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/version.h"
#include "kvm-daemon/main/config.h"
#include "tests/panel/daemon_process.h"
#include "tests/support/files.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;

// The built daemon with a controlled environment: the version switch and the
// fatal configuration lines.
class DaemonBinaryTest : public ::testing::Test {
 protected:
  static std::vector<std::string> baseEnv() {
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "LIBVIRT_DEFAULT_URI=test:///default"};
  }
};

TEST_F(DaemonBinaryTest, VersionSwitch) {
  ASSERT_EQ(kCommit.size(), 7u);
  const std::string kLine =
      "Quarno KVM Daemon " KVMD_PROJECT_VERSION " (commit: " + std::string(kCommit) + ")\n";
  for (const char* arg : {"-v", "--version"}) {
    SCOPED_TRACE(arg);
    // No environment at all: the switch needs none.
    panel::ChildProcess p(KVMD_DAEMON_BINARY, {arg, "ignored"}, {});
    ASSERT_EQ(p.error(), "");
    EXPECT_EQ(p.waitExit(30s), 0);
    EXPECT_EQ(p.stdoutText(), kLine);
    EXPECT_EQ(p.stderrText(), "");
  }
}

// Both programs hold the panel's key from the moment they start: neither is
// dumpable by the time the initialisers of its libraries run (a library
// preloaded ahead of them all says what it finds), so a process of the same
// user cannot read the key from its memory while they load.
TEST_F(DaemonBinaryTest, NotDumpableBeforeAnyLibraryInitialiserRuns) {
  test::TempDir dir;
  const std::string out = (dir.path() / "dumpable").string();
  const std::vector<std::string> env = {
      "LD_PRELOAD=" KVMD_DUMPABLE_PROBE, "KVMD_DUMPABLE_PROBE_OUT=" + out,
      "ASAN_OPTIONS=verify_asan_link_order=0", "REPORTING_KEY=k", "PANEL_URL=http://127.0.0.1:9"};
  struct Case {
    const char* program;
    const char* arg;  // one that ends the program at once
  };
  for (const Case& c :
       {Case{KVMD_DAEMON_BINARY, "--version"}, Case{KVMD_SNAPSHOT_BINARY, "--no-such-option"}}) {
    SCOPED_TRACE(c.program);
    std::filesystem::remove(out);
    panel::ChildProcess p(c.program, {c.arg}, env);
    ASSERT_EQ(p.error(), "");
    (void)p.waitExit(30s);
    EXPECT_EQ(test::readFile(out), "0");
  }
}

TEST_F(DaemonBinaryTest, FatalConfiguration) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* fatal;
  };
  const Case kCases[] = {
      {"nothing set", {}, {}, "❌ REPORTING_KEY environment variable is required"},
      {"empty key and url",
       {},
       {"REPORTING_KEY=", "PANEL_URL="},
       "❌ REPORTING_KEY environment variable is required"},
      {"no url", {}, {"REPORTING_KEY=k"}, "❌ PANEL_URL environment variable is required"},
      // Not the switch: the daemon starts normally and needs its configuration.
      {"-V", {"-V"}, {}, "❌ REPORTING_KEY environment variable is required"},
      {"--Version", {"--Version"}, {}, "❌ REPORTING_KEY environment variable is required"},
      {"--version=1", {"--version=1"}, {}, "❌ REPORTING_KEY environment variable is required"},
      {"second argument",
       {"x", "--version"},
       {},
       "❌ REPORTING_KEY environment variable is required"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = baseEnv();
    env.insert(env.end(), c.env.begin(), c.env.end());
    panel::ChildProcess p(KVMD_DAEMON_BINARY, c.args, env);
    ASSERT_EQ(p.error(), "");
    EXPECT_EQ(p.waitExit(30s), 1);
    EXPECT_EQ(p.stdoutText(), "");
    auto lines = panel::logMessages(p.stderrText());
    ASSERT_EQ(lines.size(), 3u) << p.stderrText();
    EXPECT_TRUE(
        lines[0].starts_with("🚀 Starting Quarno KVM Daemon v" KVMD_PROJECT_VERSION " (commit: "));
    EXPECT_EQ(lines[1], "📡 Push-based metrics reporting mode");
    EXPECT_EQ(lines[2], c.fatal);
  }
}

// Start-up lines up to the heartbeat loop, for intervals and URLs that show
// how they are logged. The daemon is killed once the host name line is out.
TEST_F(DaemonBinaryTest, StartupLines) {
  struct Case {
    const char* interval;
    const char* url;
    std::vector<std::string> want;  // the lines after the two banner lines
  };
  const std::string host = "🖥️  Hostname: " + getHostname();
  const Case kCases[] = {
      {"90",
       "http://127.0.0.1:9/",
       {"🌐 Panel URL: http://127.0.0.1:9/", "⏰ Heartbeat interval: 1m30s", host}},
      {"0",
       "https://user:secret@127.0.0.1:9",
       {"⚠️  Heartbeat interval of 0 seconds is not usable - using 5s",
        "🌐 Panel URL: https://user:xxxxx@127.0.0.1:9", "⏰ Heartbeat interval: 5s", host}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.interval);
    std::vector<std::string> env = baseEnv();
    env.push_back(std::string("HEARTBEAT_INTERVAL_SECONDS=") + c.interval);
    env.push_back(std::string("PANEL_URL=") + c.url);
    env.push_back("REPORTING_KEY=the-key");
    panel::ChildProcess p(KVMD_DAEMON_BINARY, {}, env);
    ASSERT_EQ(p.error(), "");
    ASSERT_TRUE(p.waitForStderr(
        [](const std::string& s) { return s.find("Hostname: ") != std::string::npos; }, 30s))
        << p.stderrText();
    p.kill();
    auto lines = panel::logMessages(p.stderrText());
    ASSERT_GE(lines.size(), 2 + c.want.size());
    std::vector<std::string> got(lines.begin() + 2,
                                 lines.begin() + 2 + static_cast<long>(c.want.size()));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(p.stderrText().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace kvmd
