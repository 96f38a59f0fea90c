#include "kvm-daemon/kvm/collector.h"

#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/go_format.h"
#include "common/log.h"
#include "common/text.h"
#include "kvm-daemon/kvm/domain.h"

namespace kvmd {
namespace {

constexpr std::chrono::seconds kCollectorPause{2};

// Runs and reads the listing; logs a failure of either. A failed run's error
// is passed on unchanged for the loop's own warning, an unreadable listing's
// with the listing named.
Result<std::vector<ListedDomain>> listDomains(Virsh& virsh) {
  auto listing = virsh.list();
  if (!listing) {
    logLine(marked(kMarkFail, "Failed to run '") + std::string(kVirshListCommand) +
            "': " + listing.error().message());
    return std::unexpected(std::move(listing.error()));
  }
  auto domains = parseDomainList(*listing);
  if (!domains) {
    Error err = wrapError("unreadable '" + std::string(kVirshListCommand) + "' output",
                          std::move(domains.error()));
    logLine(marked(kMarkFail, "Failed to read '") + std::string(kVirshListCommand) +
            "' output: " + err.cause()->message());
    return std::unexpected(std::move(err));
  }
  return domains;
}

}  // namespace

Result<std::vector<KVMInstance>> getKVMInstances(CommandRunner& runner, MetricsCache& cache,
                                                 const CollectorSettings& settings) {
  auto found = runner.lookPath(kVirshProgram);
  if (!found) {
    logLine(marked(kMarkWarn, "virsh not found in PATH - KVM metrics disabled"));
    return std::vector<KVMInstance>{};
  }
  logLine(marked(kMarkSearch, "Found virsh at: ") + *found);

  Virsh virsh(runner, settings.virshTimeLimit, settings.batched, settings.overlapBatches);
  auto listed = listDomains(virsh);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::vector<ListedDomain>& domains = *listed;
  {
    std::vector<std::string> uuids;
    uuids.reserve(domains.size());
    for (const ListedDomain& d : domains) uuids.push_back(d.uuid);
    cache.forgetAllBut(uuids);
  }
  logLine(marked(kMarkList, "Found ") + std::to_string(domains.size()) +
          " VMs from virsh list");
  if (domains.empty()) return std::vector<KVMInstance>{};

  // The tool spends its interval sampling, so it runs while the first round
  // of virsh calls does; the records wait for its document before they choose
  // their paths. Nothing else logs meanwhile, so its lines keep their place.
  std::optional<KVMStatsOutput> stats;
  std::jthread tool([&] {
    stats = getKVMStatsData(runner, settings.statsToolPath, settings.statsTimeLimit);
  });
  // The tool's entries are found by the domains' UUIDs, or by name where an
  // entry carries none.
  KVMStatsMap statsMap;
  auto awaitStats = [&]() -> const KVMStatsMap& {
    if (!tool.joinable()) return statsMap;
    tool.join();
    if (stats) {
      const size_t entries = stats->results.size();
      statsMap = KVMStatsMap(std::move(stats->results));
      logLine(marked(kMarkTrend, "kvm-stats returned ") + std::to_string(entries) + " entries");
    }
    return statsMap;
  };

  std::vector<const ListedDomain*> failed;
  std::vector<KVMInstance> instances =
      readDomains(virsh, cache, domains, awaitStats, [&](const ListedDomain& domain, const Error& err) {
        logLine(marked(kMarkWarn, "Warning: Could not get details for VM ") + domain.name + ": " +
                err.message());
        failed.push_back(&domain);
      });

  // On a busy host a cycle takes minutes and domains come and go meanwhile:
  // one that failed because it was removed is simply no longer part of the
  // host. Only a failed domain that is still listed makes the cycle partial.
  size_t vanished = 0;
  std::vector<std::string> failedVMs;
  if (!failed.empty()) {
    std::unordered_set<std::string> stillListed;
    auto again = listDomains(virsh);
    if (again) {
      for (const ListedDomain& d : *again) stillListed.insert(d.uuid);
    }
    for (const ListedDomain* d : failed) {
      if (again && !stillListed.contains(d->uuid)) {
        logLine(marked(kMarkWarn, "VM ") + d->name +
                " disappeared during collection, leaving it out");
        ++vanished;
      } else {
        failedVMs.push_back(d->name);
      }
    }
  }

  const std::string got = std::to_string(instances.size());
  const std::string total = std::to_string(domains.size() - vanished);
  if (!failedVMs.empty()) {
    logLine(marked(kMarkFail, "PARTIAL DATA: collected ") + got + "/" + total + " VMs, " +
            std::to_string(failedVMs.size()) + " failed: " + formatList(failedVMs) +
            " - NOT sending KVM data to prevent data loss");
    return std::unexpected(Error("incomplete VM collection: got " + got + "/" + total +
                                 ", failed VMs: " + formatList(failedVMs)));
  }
  logLine(marked(kMarkOk, "Collected details for all ") + got + " KVM instances");
  return instances;
}

void runKVMCollectorCycle(CommandRunner& runner, MetricsCache& cache, InventorySlot& slot,
                          const CollectorSettings& settings) {
  auto instances = getKVMInstances(runner, cache, settings);
  if (!instances) {
    logLine(marked(kMarkWarn, "KVM collector: incomplete collection, retaining previous data: ") +
            instances.error().message());
    return;
  }
  const size_t count = instances->size();
  slot.set(std::move(*instances));
  logLine(marked(kMarkStored, "KVM collector: stored ") + std::to_string(count) +
          " complete instances");
}

void runKVMCollectorLoop(CommandRunner& runner, MetricsCache& cache, InventorySlot& slot,
                         const CollectorSettings& settings) {
  for (;;) {
    runKVMCollectorCycle(runner, cache, slot, settings);
    std::this_thread::sleep_for(kCollectorPause);
  }
}

}  // namespace kvmd
