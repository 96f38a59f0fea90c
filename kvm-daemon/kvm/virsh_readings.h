// Readings of virsh's answers for the libvirt fallback: a running domain's
// devices, memory in use and summed byte counters. Pure functions: nothing
// here runs, logs or fails; an unreadable line only changes the number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvmd {

struct BlockStats {
  uint64_t totalRead = 0;
  uint64_t totalWrite = 0;
};

struct InterfaceStats {
  uint64_t totalRX = 0;
  uint64_t totalTX = 0;
};

// The guest's memory in use from "dommemstat" output (schema/guest_memory.h),
// when the guest reported figures and they make sense.
[[nodiscard]] std::optional<uint64_t> parseGuestMemoryInUse(std::string_view out);

// The first readable "actual" figure of "dommemstat" output.
[[nodiscard]] std::optional<uint64_t> parseActualMemory(std::string_view out);

// The devices one of virsh's tables names. Under the C locale virsh's tables
// print each byte of a character they cannot show (any byte beyond ASCII, so
// a device named vdé) as the four characters \xff, whatever the byte was,
// and a backslash before an x as \x5c, so that every \x in a cell begins an
// escape. A name holding any escape but the backslash's is no device's name,
// and virsh asked about it would answer for no device: it is kept apart.
struct DeviceNames {
  std::vector<std::string> names;    // exactly as the devices are named
  std::vector<std::string> escaped;  // as virsh printed them
};

// The disk targets of "domblklist --details" output.
[[nodiscard]] DeviceNames parseBlockTargets(std::string_view out);

// The interface names of "domiflist" output.
[[nodiscard]] DeviceNames parseInterfaceNames(std::string_view out);

// Sums the two counters of "domblkstat" or "domifstat" output. A line is
// "KEY VALUE", where a key holding the counter's name counts, or virsh's own
// "DEVICE KEY VALUE", where the key must be the counter's name itself; the
// device's name never counts as a key.
struct CounterSums {
  uint64_t first = 0;
  uint64_t second = 0;
};
[[nodiscard]] CounterSums sumCounters(std::string_view out, std::string_view firstKey,
                                      std::string_view secondKey);

}  // namespace kvmd
