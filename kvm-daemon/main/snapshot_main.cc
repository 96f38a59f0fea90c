// kvm-daemon-snapshot: prints the heartbeat document this host would send now,
// after one inventory cycle, and sends nothing. Needs no PANEL_URL or
// REPORTING_KEY. The log goes to standard error as the daemon writes it.
// Operators script it: a cycle that was partial or incomplete still prints
// the document (with no inventory), then exits with kNotComplete.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "common/go_format.h"
#include "common/log.h"
#include "common/version.h"
#include "json/json_pretty.h"
#include "kvm-daemon/kvm/collector.h"
#include "kvm-daemon/kvm/cpu_usage.h"
#include "kvm-daemon/kvm/inventory_slot.h"
#include "kvm-daemon/main/config.h"
#include "kvm-daemon/main/heartbeat_payload.h"
#include "kvm-daemon/main/libvirt_default.h"
#include "kvm-daemon/runner/error_head_runner.h"
#include "kvm-daemon/runner/live_children.h"
#include "kvm-daemon/runner/process_runner.h"
#include "kvm-daemon/runner/spawn.h"
#include "kvm-daemon/wire/payload_json.h"

namespace {

// Every run of a cycle is bounded (each virsh run and the statistics tool's at
// a minute), but a cycle makes many of them: the whole cycle gets this long
// before the command gives up.
constexpr std::chrono::minutes kCycleLimit{3};

// The exit status after a document printed without an inventory, because the
// cycle was partial or incomplete (2 is a usage error, 1 any other failure).
constexpr int kNotComplete = 3;

void usage() { std::fputs("usage: kvm-daemon-snapshot [--compact | --version]\n", stderr); }

}  // namespace

int main(int argc, char** argv) {
  using namespace kvmd;

  // A closed standard descriptor would be taken by a pipe to a program, and
  // log lines or the document would go into it.
  if (!openStandardDescriptors()) return 1;
  // Before any program runs: the panel's settings are no business of theirs,
  // and this command never reads them (run with the service's environment,
  // it may hold them): gone from its environment too.
  hideFromChildren(panelVariables());
  eraseFromEnvironment(panelVariables());
  // virsh and the statistics tool must report the same libvirt.
  setForChildren(sameLibvirtForChildren(processEnv));

  // As the daemon's: works without any configuration.
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::string line = "kvm-daemon-snapshot " + std::string(kVersion) +
                       " (commit: " + std::string(kCommit) + ")\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }

  bool compact = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--compact") == 0) {
      compact = true;
    } else {
      usage();
      return 2;
    }
  }

  // Interrupted, the command takes the programs it runs with it.
  if (!endChildrenOnTerminationSignals()) return 1;

  warnWhenNoLibvirtIsNamed();

  // An operator runs this to see what the daemon sees: a program that fails
  // is shown with the first lines it wrote on standard error, which the
  // daemon's own log never holds.
  ProcessRunner processes;
  ErrorHeadRunner runner(processes);
  MetricsCache metricsCache;
  InventorySlot slot;

  // One cycle, as the collector thread runs it, on a thread of its own so that
  // the command can give up on it at kCycleLimit.
  std::packaged_task<void()> cycle([&] { runKVMCollectorCycle(runner, metricsCache, slot); });
  std::future<void> done = cycle.get_future();
  std::thread(std::move(cycle)).detach();
  if (done.wait_for(kCycleLimit) != std::future_status::ready) {
    logLine(marked(kMarkFail, "Inventory collection did not complete within ") +
            formatDuration(kCycleLimit));
    // The cycle's thread is still running, and so may be a hung virsh with
    // what it started: they end with the command, as on a terminating signal.
    endLiveChildrenAndExit(1);
  }

  auto body = encodePayload(buildPayload(1, {runner, slot, &getHostname}));
  if (!body) {
    logLine(marked(kMarkFail, "failed to marshal payload: ") + body.error().message());
    return 1;
  }
  std::string text = compact ? std::move(*body) : indentJSON(*body);
  text += '\n';
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return 1;
  }
  // Only a complete cycle fills the slot; the log above said why it did not.
  if (slot.get() == nullptr) {
    logLine(marked(kMarkFail,
                   "The inventory collection was partial or incomplete: "
                   "the document carries no inventory"));
    return kNotComplete;
  }
  return 0;
}
