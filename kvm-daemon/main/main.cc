// Process entry: the version switch, the banner, the configuration, then the
// collector thread and, in the main thread, the heartbeat loop for ever.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/go_format.h"
#include "common/log.h"
#include "common/version.h"
#include "kvm-daemon/kvm/collector.h"
#include "kvm-daemon/kvm/cpu_usage.h"
#include "kvm-daemon/kvm/inventory_slot.h"
#include "kvm-daemon/main/ca_access.h"
#include "kvm-daemon/main/config.h"
#include "kvm-daemon/main/heartbeat_loop.h"
#include "kvm-daemon/main/libvirt_default.h"
#include "kvm-daemon/runner/live_children.h"
#include "kvm-daemon/runner/process_runner.h"
#include "kvm-daemon/runner/spawn.h"
#include "kvm-daemon/wire/http_client.h"

namespace kvmd {
namespace {

// Before anything else, configuration included: the process keeps its own
// output from the panel's socket, and the panel's settings from its children.
// False when standard descriptors cannot be had (nowhere to say so). The
// process is not dumpable since before any library's initialiser ran:
// not_dumpable.cc.
bool guardProcess() {
  // Started with standard error (or input, or output) closed, the next
  // descriptor opened (the panel's socket) would take its number and log
  // lines would go into the HTTP stream.
  if (!openStandardDescriptors()) return false;
  // Before any program runs: the panel's settings are no business of theirs.
  hideFromChildren(panelVariables());
  return true;
}

bool asksForVersion(int argc, char** argv) {
  return argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0);
}

void printVersion() {
  std::string line =
      "Quarno KVM Daemon " + std::string(kVersion) + " (commit: " + std::string(kCommit) + ")\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// How the process runs its programs, takes signals and holds its memory, set
// once before any thread starts. False (logged) when the signal handlers
// cannot be set up.
bool setUpProcess() {
  // Before any program runs: virsh and the statistics tool must report the same libvirt.
  setForChildren(sameLibvirtForChildren(processEnv));

  // A panel that closes its socket mid-request must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  // Stopped by SIGTERM (systemd), SIGINT or SIGHUP, the daemon takes the
  // programs it runs (a hung virsh and what it started) with it.
  if (!endChildrenOnTerminationSignals()) {
    logLine(marked(kMarkFail, "failed to set up the signal handlers"));
    return false;
  }

  // Every few seconds a heartbeat body of up to a few megabytes is built and
  // freed. glibc would raise its mmap threshold after the first such free and
  // from then on keep that much heap resident between heartbeats; a fixed
  // threshold hands large blocks back to the system as soon as they are freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  return true;
}

// What the operator reads once the configuration is in: where the heartbeats
// go, how often, for which host, and what may keep them from being whole.
void logSettings(const Config& config) {
  logLine(marked(kMarkPanel, "Panel URL: ") + redactURL(config.panelURL));
  logLine(marked(kMarkInterval, "Heartbeat interval: ") + formatDuration(config.heartbeatInterval));
  logLine(marked(kMarkHost, "Hostname: ") + getHostname());
  warnWhenNoLibvirtIsNamed();
  warnAboutUnreadableTrustPaths();
}

}  // namespace
}  // namespace kvmd

int main(int argc, char** argv) {
  using namespace kvmd;

  if (!guardProcess()) return 1;
  // Before anything else: works without any configuration.
  if (asksForVersion(argc, argv)) {
    printVersion();
    return 0;
  }
  if (!setUpProcess()) return 1;

  logLine(marked(kMarkStart, "Starting Quarno KVM Daemon v") + std::string(kVersion) +
          " (commit: " + std::string(kCommit) + ")");
  logLine(marked(kMarkMode, "Push-based metrics reporting mode"));

  auto config = loadConfig();
  // Read: the key and the URL (which may hold a password) leave the
  // environment, before any other thread starts.
  eraseFromEnvironment(panelVariables());
  if (!config) {
    logLine(marked(kMarkFail, "") + config.error().message());
    return 1;
  }
  // The one HTTP client of the process, with the settings every heartbeat uses.
  auto client = HttpClient::create();
  if (!client) {
    logLine(marked(kMarkFail, "failed to create HTTP client: ") + client.error().message());
    return 1;
  }

  // Created before the collector exists; from then on the collector's alone.
  MetricsCache metricsCache;
  logSettings(*config);

  // Each thread runs its programs through a runner of its own.
  ProcessRunner collectorRunner;
  ProcessRunner heartbeatRunner;
  InventorySlot slot;  // lives as long as the process: the loop below never returns
  // Paced to the heartbeats, which carry its inventories.
  const CollectorSettings collector{.heartbeatInterval = config->heartbeatInterval};
  std::thread([&] {
    runKVMCollectorLoop(collectorRunner, metricsCache, slot, collector);
  }).detach();

  HeartbeatDeps deps{**client, {heartbeatRunner, slot, &getHostname}};
  runHeartbeatLoop(std::move(*config), deps);
}
