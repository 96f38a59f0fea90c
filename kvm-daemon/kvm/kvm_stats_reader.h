// The statistics tool's document, read in one pass under the daemon's reading
// rules. Pure: nothing here runs a program. COLLECTOR THREAD only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvm-daemon/common/error.h"

namespace kvmd {

// One domain's entry. An absent figure (missing key or null) stays absent.
struct KVMStatsResult {
  std::string vm;                     // "vm"
  std::optional<double> cpuPercent;   // "cpu_percent"
  std::optional<double> ramPercent;   // "ram_percent"
  std::optional<double> diskPercent;  // "disk_percent"
  std::optional<double> rxBps;        // "rx_bps"
  std::optional<double> txBps;        // "tx_bps"
  std::string status;                 // "status"; only "OK" marks usable figures
};

// The tool's whole document.
struct KVMStatsOutput {
  std::string timestamp;         // "timestamp", not used
  int64_t intervalSeconds = 0;   // "interval_seconds", not used
  std::vector<KVMStatsResult> results;  // "results", in the tool's order
};

// Reads the tool's output under its reading rules; one bad value anywhere
// rejects the whole document.
[[nodiscard]] Result<KVMStatsOutput> parseKVMStatsOutput(std::string_view text);

}  // namespace kvmd
