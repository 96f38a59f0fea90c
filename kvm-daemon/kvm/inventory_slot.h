// The KVM inventory slot: the one hand-off between the two threads. Written by
// the collector thread after each complete cycle, read by every heartbeat.
#pragma once

#include <chrono>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "kvm-daemon/records/records.h"

namespace kvmd {

class InventorySlot {
 public:
  // When the stored inventory was stored, on the monotonic clock.
  struct Stamp {
    std::chrono::steady_clock::time_point storedAt;  // the slot's creation while none is stored
    bool stored = false;                             // whether any inventory has been stored
  };

  InventorySlot();

  // The current inventory, or nullptr while none has been stored. The lock is
  // held only to copy the reference; the caller reads the list without it.
  [[nodiscard]] KVMInventory get() const EXCLUDES(mu_);

  // Replaces the stored inventory with a new, from now on immutable, list.
  void set(std::vector<KVMInstance> instances) EXCLUDES(mu_);

  [[nodiscard]] Stamp stamp() const EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  KVMInventory current_ GUARDED_BY(mu_);
  Stamp stamp_ GUARDED_BY(mu_);
};

}  // namespace kvmd
