#include "kvm-daemon/kvm/collector.h"

#include <thread>
#include <utility>

#include "kvm-daemon/common/go_format.h"
#include "kvm-daemon/common/log.h"
#include "kvm-daemon/common/text.h"
#include "kvm-daemon/kvm/domain.h"

namespace kvmd {
namespace {

constexpr std::chrono::seconds kCollectorPause{2};

std::vector<std::string> parseDomainNames(std::string_view out) {
  std::vector<std::string> names;
  for (std::string_view line : splitLines(trim(out))) {
    std::string_view name = trim(line);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

}  // namespace

Result<std::vector<KVMInstance>> getKVMInstances(CommandRunner& runner, MetricsCache& cache,
                                                 const CollectorSettings& settings) {
  auto found = runner.lookPath(kVirshProgram);
  if (!found) {
    logLine(std::string(kMarkWarn) + "  virsh not found in PATH - KVM metrics disabled");
    return std::vector<KVMInstance>{};
  }
  logLine(std::string(kMarkSearch) + " Found virsh at: " + *found);

  Virsh virsh(runner, settings.virshTimeLimit);
  auto listing = virsh.list();
  if (!listing) {
    logLine(std::string(kMarkFail) +
            " Failed to run 'virsh list --all --name': " + listing.error().message());
    return std::unexpected(std::move(listing.error()));
  }
  std::vector<std::string> vmNames = parseDomainNames(*listing);
  cache.forgetAllBut(vmNames);
  logLine(std::string(kMarkList) + " Found " + std::to_string(vmNames.size()) +
          " VMs from virsh list");
  if (vmNames.empty()) return std::vector<KVMInstance>{};

  KVMStatsMap statsMap;
  if (auto stats = getKVMStatsData(runner, settings.statsToolPath)) {
    for (KVMStatsResult& entry : stats->results) {
      std::string vm = entry.vm;
      statsMap.insert_or_assign(std::move(vm), std::move(entry));
    }
    logLine(std::string(kMarkTrend) + " kvm-stats returned " +
            std::to_string(stats->results.size()) + " entries");
  }

  std::vector<KVMInstance> instances;
  instances.reserve(vmNames.size());
  std::vector<std::string> failedVMs;
  for (const std::string& name : vmNames) {
    auto details = getKVMInstanceDetails(virsh, cache, name, statsMap);
    if (!details) {
      logLine(std::string(kMarkWarn) + "  Warning: Could not get details for VM " + name + ": " +
              details.error().message());
      failedVMs.push_back(name);
      continue;
    }
    instances.push_back(std::move(*details));
  }

  const std::string got = std::to_string(instances.size());
  const std::string total = std::to_string(vmNames.size());
  if (!failedVMs.empty()) {
    logLine(std::string(kMarkFail) + " PARTIAL DATA: collected " + got + "/" + total + " VMs, " +
            std::to_string(failedVMs.size()) + " failed: " + formatList(failedVMs) +
            " - NOT sending KVM data to prevent data loss");
    return std::unexpected(Error("incomplete VM collection: got " + got + "/" + total +
                                 ", failed VMs: " + formatList(failedVMs)));
  }
  logLine(std::string(kMarkOk) + " Collected details for all " + got + " KVM instances");
  return instances;
}

void runKVMCollectorCycle(CommandRunner& runner, MetricsCache& cache, SnapshotSlot& slot,
                          const CollectorSettings& settings) {
  auto instances = getKVMInstances(runner, cache, settings);
  if (!instances) {
    logLine(std::string(kMarkWarn) +
            "  KVM collector: incomplete collection, retaining previous data: " +
            instances.error().message());
    return;
  }
  const size_t count = instances->size();
  slot.set(std::move(*instances));
  logLine(std::string(kMarkStored) + " KVM collector: stored " + std::to_string(count) +
          " complete instances");
}

void runKVMCollectorLoop(CommandRunner& runner, MetricsCache& cache, SnapshotSlot& slot,
                         const CollectorSettings& settings) {
  for (;;) {
    runKVMCollectorCycle(runner, cache, slot, settings);
    std::this_thread::sleep_for(kCollectorPause);
  }
}

}  // namespace kvmd
