/*
 * Checks the slot's stamp and list on one thread, before any store and after two in a row, by
 * bracketing each step between two clock readings.
 */
#include "kvm-daemon/kvm/inventory_slot.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kvmd {
namespace {

TEST(InventorySlotTest, StampsEachStore) {
  using SteadyClock = std::chrono::steady_clock;
  const auto beforeCreation = SteadyClock::now();
  InventorySlot slot;
  const auto afterCreation = SteadyClock::now();

  // Nothing stored yet: the age counts from the slot's creation (start-up).
  InventorySlot::Stamp s = slot.stamp();
  EXPECT_FALSE(s.stored);
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_GE(s.storedAt, beforeCreation);
  EXPECT_LE(s.storedAt, afterCreation);

  // Size 0 comes first: an empty list must still count as stored and give a non-null pointer,
  // unlike the fresh slot above.
  for (size_t n : {0u, 2u}) {
    SCOPED_TRACE(n);
    const auto beforeSet = SteadyClock::now();
    slot.set(std::vector<KVMInstance>(n));
    const auto afterSet = SteadyClock::now();
    s = slot.stamp();
    EXPECT_TRUE(s.stored);
    EXPECT_GE(s.storedAt, beforeSet);
    EXPECT_LE(s.storedAt, afterSet);
    ASSERT_NE(slot.get(), nullptr);
    EXPECT_EQ(slot.get()->size(), n);
  }
}

}  // namespace
}  // namespace kvmd
