// The KVM inventory slot: the one hand-off between the two threads. Written by
// the collector thread after each complete cycle, read by every heartbeat.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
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
  // Each call is a heartbeat taking the slot: its time is kept (lastTaken).
  [[nodiscard]] KVMInventory get() const EXCLUDES(mu_);

  // Replaces the stored inventory with a new, from now on immutable, list.
  void set(std::vector<KVMInstance> instances) EXCLUDES(mu_);

  [[nodiscard]] Stamp stamp() const EXCLUDES(mu_);

  // When get() was last called, on the monotonic clock; none before the first.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> lastTaken() const;

 private:
  mutable SharedMutex mu_;
  KVMInventory current_ GUARDED_BY(mu_);
  Stamp stamp_ GUARDED_BY(mu_);
  // steady_clock's count at the last get(); 0 before the first.
  mutable std::atomic<std::chrono::steady_clock::rep> takenAt_{0};
};

}  // namespace kvmd
