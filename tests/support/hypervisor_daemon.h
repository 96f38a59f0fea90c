// The built daemon against the real hypervisor (tests/support/hypervisor.h):
// started on the test's connection, reporting every second to a loopback
// panel, and waited on through its log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/panel/daemon_process.h"
#include "tests/panel/panel_server.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/hypervisor.h"

namespace kvmd::test {

// How long a wait on the daemon may take before the test gives up: cycles on
// the real guests take seconds, on a busy machine more.
inline constexpr std::chrono::seconds kHypervisorDeadline{120};

// The log message of a stored collection cycle, and the one of a cycle that
// stored `n` domains.
inline bool isStored(const std::string& message) {
  return message.starts_with("📦 KVM collector: stored ");
}
inline std::string storedMessage(size_t n) {
  return "📦 KVM collector: stored " + std::to_string(n) + " complete instances";
}

// How many cycles a daemon's log shows stored.
inline size_t storedCycles(const std::string& log) {
  auto m = panel::logMessages(log);
  return static_cast<size_t>(std::count_if(m.begin(), m.end(), isStored));
}

// Index of the first log message at or after `from` that satisfies `want`.
inline std::optional<size_t> findMessage(const std::vector<std::string>& messages, size_t from,
                                         const std::function<bool(const std::string&)>& want) {
  for (size_t i = from; i < messages.size(); ++i) {
    if (want(messages[i])) return i;
  }
  return std::nullopt;
}

class HypervisorDaemonTest : public HypervisorTest {
 protected:
  // The daemon on the test's connection, reporting to `server` every second,
  // its HOME a folder of the test's; `pathFirst` goes ahead of PATH (a
  // stand-in virsh).
  std::unique_ptr<panel::ChildProcess> startDaemon(const panel::PanelServer& server,
                                                   const std::string& pathFirst = "") {
    std::string path = currentPath();
    if (!pathFirst.empty()) path = pathFirst + ":" + path;
    auto d = std::make_unique<panel::ChildProcess>(
        KVMD_DAEMON_BINARY, std::vector<std::string>{},
        std::vector<std::string>{"PANEL_URL=" + server.url(), "REPORTING_KEY=hypervisor-key",
                                 "HEARTBEAT_INTERVAL_SECONDS=1", "PATH=" + path,
                                 "HOME=" + home_.path().string(), "LIBVIRT_DEFAULT_URI=" + uri()});
    EXPECT_EQ(d->error(), "");
    return d;
  }

  // Waits until the daemon's log holds a message at or after `from` that
  // satisfies `want`; its index.
  static std::optional<size_t> awaitMessage(panel::ChildProcess& daemon, size_t from,
                                            const std::function<bool(const std::string&)>& want) {
    std::optional<size_t> at;
    daemon.waitForStderr(
        [&](const std::string& log) {
          at = findMessage(panel::logMessages(log), from, want);
          return at.has_value();
        },
        kHypervisorDeadline);
    return at;
  }

  // Waits until the daemon's log holds, at or after `from`, a cycle that
  // stored `n` domains; its index.
  static std::optional<size_t> awaitStored(panel::ChildProcess& daemon, size_t from, size_t n) {
    const std::string want = storedMessage(n);
    return awaitMessage(daemon, from, [&](const std::string& m) { return m == want; });
  }

  // Waits until the daemon's log shows `n` cycles stored.
  static bool awaitStoredCycles(panel::ChildProcess& daemon, size_t n) {
    return daemon.waitForStderr([n](const std::string& log) { return storedCycles(log) >= n; },
                                kHypervisorDeadline);
  }

  TempDir home_;
};

}  // namespace kvmd::test
