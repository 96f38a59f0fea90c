// The KVM snapshot slot: the one hand-off between the two threads. Written by
// the collector thread after each complete cycle, read by every heartbeat.
#pragma once

#include <shared_mutex>
#include <vector>

#include "kvm-daemon/heartbeat/records.h"

namespace kvmd {

class SnapshotSlot {
 public:
  // The current inventory, or nullptr while none has been stored. The lock is
  // held only to copy the reference; the caller reads the list without it.
  [[nodiscard]] KVMInventory get() const;

  // Replaces the stored inventory with a new, from now on immutable, list.
  void set(std::vector<KVMInstance> instances);

 private:
  mutable std::shared_mutex mu_;
  KVMInventory current_;  // guarded by mu_
};

// The process-wide slot (lastKVMData).
SnapshotSlot& kvmSnapshotSlot();

}  // namespace kvmd
