// The KVM collector: the COLLECTOR THREAD. Lists every libvirt domain, builds
// each one's record and stores a complete inventory in the inventory slot, or
// keeps the previous one when any domain that still exists failed. A domain
// whose runs failed because it was removed during the cycle (no longer listed
// at its end) is left out instead.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "kvm-daemon/runner/command_runner.h"
#include "kvm-daemon/records/records.h"
#include "kvm-daemon/kvm/cpu_usage.h"
#include "kvm-daemon/kvm/inventory_slot.h"
#include "kvm-daemon/kvm/kvm_stats.h"
#include "kvm-daemon/kvm/virsh.h"

namespace kvmd {

// What the daemon fixes and tests change.
struct CollectorSettings {
  std::string statsToolPath{kKVMStatsPath};
  std::chrono::nanoseconds virshTimeLimit = kVirshTimeLimit;
  std::chrono::nanoseconds statsTimeLimit = kKVMStatsTimeLimit;
  // False asks virsh one subcommand per run, as before batches.
  bool batched = true;
  // False reads one batch at a time where two may run at once.
  bool overlapBatches = true;
};

// One collection cycle: a complete list (possibly empty) or an error.
[[nodiscard]] Result<std::vector<KVMInstance>> getKVMInstances(
    CommandRunner& runner, MetricsCache& cache, const CollectorSettings& settings = {});

// One turn of the loop without its pause: a complete list replaces the slot's
// content (an empty one included); an incomplete cycle leaves the slot alone.
void runKVMCollectorCycle(CommandRunner& runner, MetricsCache& cache, InventorySlot& slot,
                          const CollectorSettings& settings = {});

// Cycles for ever, 2 s of sleep after each one. Never returns.
[[noreturn]] void runKVMCollectorLoop(CommandRunner& runner, MetricsCache& cache,
                                      InventorySlot& slot, const CollectorSettings& settings = {});

}  // namespace kvmd
