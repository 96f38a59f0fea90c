// One heartbeat's document, built from its sources: what both entry points
// send or print. Called on the MAIN THREAD (the heartbeat loop, the snapshot).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kvm-daemon/kvm/inventory_slot.h"
#include "kvm-daemon/records/records.h"
#include "kvm-daemon/runner/command_runner.h"

namespace kvmd {

// Where one heartbeat's document comes from; tests hand in fakes.
struct PayloadSources {
  CommandRunner& runner;                  // runs the host probes
  const InventorySlot& slot;              // the collector's last inventory
  std::function<std::string()> hostname;  // getHostname in the daemon
};

// One heartbeat's document: the host name, a fresh host snapshot carrying the
// slot's inventory, the time after the snapshot, the version and the number.
[[nodiscard]] HeartbeatPayload buildPayload(uint64_t seq, const PayloadSources& sources);

}  // namespace kvmd
