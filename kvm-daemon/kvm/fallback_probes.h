// The libvirt fallback: a running domain's memory in use and its summed disk and
// network byte counters, read through virsh when the statistics tool has no
// usable entry for it. COLLECTOR THREAD only. `domain` is the domain's UUID,
// as every virsh run is given. Nothing here logs or fails: a failed run or an
// unreadable line only changes the number returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvm-daemon/kvm/virsh.h"

namespace kvmd {

struct BlockStats {
  uint64_t totalRead = 0;
  uint64_t totalWrite = 0;
};

struct InterfaceStats {
  uint64_t totalRX = 0;
  uint64_t totalTX = 0;
};

// KiB in use: the guest's own figures of "dommemstat" (available less unused),
// else the "actual" figure of a second run, else maxMemory.
[[nodiscard]] uint64_t getActualMemoryUsage(Virsh& virsh, const std::string& domain,
                                            uint64_t maxMemory);

// Bytes read and written, summed over the domain's disks.
[[nodiscard]] BlockStats getBlockStats(Virsh& virsh, const std::string& domain);

// Bytes received and transmitted, summed over the domain's interfaces.
[[nodiscard]] InterfaceStats getNetworkInterfaceStats(Virsh& virsh, const std::string& domain);

// The parsers behind the probes; they run nothing.

// available - unused from "dommemstat" output, when the guest reported figures
// and they make sense (available not 0 and not below unused).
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
