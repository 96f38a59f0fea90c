#include "kvm-daemon/kvm/inventory_slot.h"

#include <memory>
#include <utility>

namespace kvmd {

InventorySlot::InventorySlot() : stamp_{std::chrono::steady_clock::now(), false} {}

KVMInventory InventorySlot::get() const {
  takenAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                 std::memory_order_relaxed);
  ReaderLock lock(mu_);
  return current_;
}

void InventorySlot::set(std::vector<KVMInstance> instances) {
  // Built outside the lock: the writer holds it only for the swap.
  KVMInventory next = std::make_shared<const std::vector<KVMInstance>>(std::move(instances));
  const auto now = std::chrono::steady_clock::now();
  WriterLock lock(mu_);
  current_.swap(next);
  stamp_ = Stamp{now, true};
  // The previous list is released here or by the last heartbeat still using it.
}

InventorySlot::Stamp InventorySlot::stamp() const {
  ReaderLock lock(mu_);
  return stamp_;
}

std::optional<std::chrono::steady_clock::time_point> InventorySlot::lastTaken() const {
  const auto at = takenAt_.load(std::memory_order_relaxed);
  if (at == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
}

}  // namespace kvmd
