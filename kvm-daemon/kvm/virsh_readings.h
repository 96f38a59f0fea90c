// Readings of virsh's answers for the libvirt fallback: a running domain's
// devices, memory in use and summed disk and network byte counters, read from
// what virsh printed when the statistics tool has no usable entry for it (the
// collector asks the questions). Pure functions: nothing here runs, logs or
// fails; an unreadable line only changes the number returned.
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

// The disk targets of "domblklist --details" output.
[[nodiscard]] std::vector<std::string> parseBlockTargets(std::string_view out);

// The interface names of "domiflist" output.
[[nodiscard]] std::vector<std::string> parseInterfaceNames(std::string_view out);

// Sums the two counters of "domblkstat" or "domifstat" output.
struct CounterSums {
  uint64_t first = 0;
  uint64_t second = 0;
};
[[nodiscard]] CounterSums sumCounters(std::string_view out, std::string_view firstKey,
                                      std::string_view secondKey);

}  // namespace kvmd
