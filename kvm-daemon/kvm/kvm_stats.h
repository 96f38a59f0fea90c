// The bulk statistics tool: one run per collection cycle serves all domains.
// COLLECTOR THREAD only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvm-daemon/common/command.h"
#include "kvm-daemon/common/error.h"

namespace kvmd {

inline constexpr std::string_view kKVMStatsPath = "/usr/bin/kvm-stats";

// A hung tool would stop the collector for good while every heartbeat keeps
// carrying the last inventory as if it were current; bounded like virsh.
inline constexpr std::chrono::nanoseconds kKVMStatsTimeLimit = std::chrono::seconds(60);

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

// Runs the tool at `path` (no arguments, no search path) and reads its
// document; logs every failure and returns no document then. A run beyond
// `timeLimit` is killed with everything it started and counts as failed.
[[nodiscard]] std::optional<KVMStatsOutput> getKVMStatsData(
    CommandRunner& runner, std::string_view path = kKVMStatsPath,
    std::chrono::nanoseconds timeLimit = kKVMStatsTimeLimit);

}  // namespace kvmd
