// The KVM collector: the COLLECTOR THREAD. Lists every libvirt domain, builds
// each one's record and stores a complete inventory in the snapshot slot, or
// keeps the previous one when any domain failed.
#pragma once

#include <vector>

#include "kvm-daemon/common/command.h"
#include "kvm-daemon/common/error.h"
#include "kvm-daemon/heartbeat/records.h"
#include "kvm-daemon/kvm/cpu_usage.h"
#include "kvm-daemon/kvm/snapshot_slot.h"

namespace kvmd {

// One collection cycle: a complete list (possibly empty) or an error.
[[nodiscard]] Result<std::vector<KVMInstance>> getKVMInstances(CommandRunner& runner,
                                                               MetricsCache& cache);

// Cycles for ever, 2 s of sleep after each one. Never returns.
[[noreturn]] void runKVMCollectorLoop(CommandRunner& runner, MetricsCache& cache,
                                      SnapshotSlot& slot);

}  // namespace kvmd
