// One snapshot of the host for one heartbeat. MAIN THREAD only.
#pragma once

#include <string>

#include "kvm-daemon/records/records.h"
#include "kvm-daemon/runner/command_runner.h"

namespace kvmd {

// Runs the ten probes in their fixed order and logs one warning per failed
// probe. Always yields a snapshot; the heartbeat attaches the inventory.
[[nodiscard]] SystemMetrics collectMetrics(CommandRunner& runner, std::string hostname);

}  // namespace kvmd
