// One snapshot of the host for one heartbeat. MAIN THREAD only.
#pragma once

#include <string>

#include "kvm-daemon/common/command.h"
#include "kvm-daemon/heartbeat/records.h"
#include "kvm-daemon/kvm/snapshot_slot.h"

namespace kvmd {

// Runs the ten probes in their fixed order, logs one warning per failed probe,
// and attaches the inventory the slot holds. Always yields a snapshot.
[[nodiscard]] SystemMetrics collectMetrics(CommandRunner& runner, const SnapshotSlot& slot,
                                           std::string hostname);

}  // namespace kvmd
