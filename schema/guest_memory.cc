/*
 * Picks a guest's free figure first, then checks it against available before the unsigned
 * subtraction.
 */
#include "schema/guest_memory.h"

namespace kvmd::schema {

uint64_t guestFreeKiB(const GuestMemory& m) {
  if (m.unused && *m.unused != 0) return *m.unused;
  return m.usable.value_or(0);
}

std::optional<uint64_t> guestMemoryInUseKiB(const GuestMemory& m) {
  if (!m.available || *m.available == 0) return std::nullopt;
  const uint64_t free = guestFreeKiB(m);
  // Equal passes: 400 less 400 is 0.
  if (free > *m.available) return std::nullopt;
  return *m.available - free;
}

}  // namespace kvmd::schema
