// A guest's memory in use from the figures its balloon driver reports, by the
// stages both programs follow: the daemon reading "virsh dommemstat", the
// statistics tool reading libvirt's bulk statistics. Pure.
#pragma once

#include <cstdint>
#include <optional>

namespace kvmd::schema {

// The guest's own figures, in KiB; an empty one was not reported.
struct GuestMemory {
  std::optional<uint64_t> available;
  std::optional<uint64_t> unused;
  std::optional<uint64_t> usable;
};

// What the guest holds free: its unused memory, or its usable memory while
// no unused figure other than 0 is known, else 0.
[[nodiscard]] uint64_t guestFreeKiB(const GuestMemory& m);

// Available less free. Nothing when available is unknown or 0, or below what
// is free (the difference would wrap around to an absurd size): the caller
// then takes the balloon's size.
[[nodiscard]] std::optional<uint64_t> guestMemoryInUseKiB(const GuestMemory& m);

}  // namespace kvmd::schema
