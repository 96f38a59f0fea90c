// The built daemon run as a user without privilege (nobody), as the unit runs
// it as a user of its own: a program it runs, being of the same user, must not
// read the panel's key (or URL) from the daemon's /proc entries, and the key
// must be gone from the environment block those show even to root; the panel
// still gets it. A CA bundle that user cannot read is named at start-up.
// Needs root, to run the daemon as nobody.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/panel/daemon_process.h"
#include "tests/panel/panel_server.h"
#include "tests/support/files.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A stand-in virsh, first on PATH: run by the daemon itself, it tries the
// daemon's environment block as any process of the user could, keeps what it
// got (or cat's complaint) for the test, and fails as a broken virsh would.
constexpr char kProbe[] = R"(#!/bin/sh
echo "$PPID" >"$PROBE_DIR/ppid.$$"
mv "$PROBE_DIR/ppid.$$" "$PROBE_DIR/ppid"
{ cat "/proc/$PPID/environ"; echo "cat exit status $?"; } >"$PROBE_DIR/probe.$$" 2>&1
mv "$PROBE_DIR/probe.$$" "$PROBE_DIR/probe"
exit 1
)";

TEST(PanelSecretsEndToEndTest, ProgramsTheDaemonRunsCannotReadItsKey) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "runs the daemon as nobody, which needs root; the tests run as root in CI";
  }
  const char* setpriv = nullptr;
  for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(p, X_OK) == 0) setpriv = p;
  }
  ASSERT_NE(setpriv, nullptr) << "setpriv (util-linux) is needed";
  ASSERT_EQ(::access(KVMD_DAEMON_BINARY, R_OK | X_OK), 0);

  // Searchable by nobody; the probe's folder writable by nobody.
  test::TempDir dir("kvmd-secrets");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path bin = dir.path() / "bin";
  const fs::path out = dir.path() / "out";
  fs::create_directories(bin);
  fs::create_directories(out);
  ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
  std::ofstream(bin / "virsh") << kProbe;
  ASSERT_EQ(::chmod((bin / "virsh").c_str(), 0755), 0);
  // A bundle left root's own, as a root unit's was.
  const fs::path bundle = dir.path() / "panel-ca.pem";
  std::ofstream(bundle) << "-----BEGIN CERTIFICATE-----\n";
  ASSERT_EQ(::chmod(bundle.c_str(), 0600), 0);

  panel::PanelServer panel;
  ASSERT_EQ(panel.start(), "");
  const std::string key = "secret-key-" + std::to_string(::getpid());
  const std::string url = panel.url() + "/?url-" + std::to_string(::getpid());
  panel::ChildProcess daemon(
      setpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", KVMD_DAEMON_BINARY},
      {"PATH=" + bin.string() + ":/usr/local/bin:/usr/bin:/bin", "HOME=/nonexistent",
       "LIBVIRT_DEFAULT_URI=test:///default", "PANEL_URL=" + url, "REPORTING_KEY=" + key,
       "HEARTBEAT_INTERVAL_SECONDS=1", "PROBE_DIR=" + out.string(),
       "SSL_CERT_FILE=" + bundle.string()});
  ASSERT_EQ(daemon.error(), "");

  // The panel gets the key; the probe has run by then or soon after.
  ASSERT_TRUE(panel.waitForRequests(1, 60s)) << daemon.stderrText();
  EXPECT_EQ(panel.requests()[0].header("Authorization"), "Bearer " + key);
  for (int i = 0; i < 6000 && !fs::exists(out / "probe"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(out / "probe")) << "the daemon never ran virsh:\n" << daemon.stderrText();

  const std::string probe = fileText(out / "probe");
  EXPECT_EQ(probe.find(key), std::string::npos) << probe;
  EXPECT_EQ(probe.find("url-"), std::string::npos) << probe;
  EXPECT_NE(probe.find("Permission denied"), std::string::npos) << probe;
  EXPECT_EQ(probe.find("cat exit status 0"), std::string::npos) << probe;

  // Root sees the block; the key and the URL are no longer in it, the
  // variables the daemon does not take are.
  const std::string proc = "/proc/" + std::to_string(std::stoi(fileText(out / "ppid")));
  ASSERT_EQ(fs::read_symlink(proc + "/exe"), fs::canonical(KVMD_DAEMON_BINARY));
  const std::string environ = fileText(proc + "/environ");
  EXPECT_NE(environ.find("PROBE_DIR="), std::string::npos);
  EXPECT_EQ(environ.find(key), std::string::npos);
  EXPECT_EQ(environ.find("REPORTING_KEY"), std::string::npos);
  EXPECT_EQ(environ.find("url-"), std::string::npos);
  EXPECT_EQ(environ.find("PANEL_URL"), std::string::npos);

  daemon.kill();
  const std::string log = daemon.stderrText();
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_NE(log.find("⚠️  SSL_CERT_FILE names " + bundle.string() +
                     ", which user nobody cannot read: permission denied; TLS to the panel will "
                     "not trust what it holds\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kvmd
