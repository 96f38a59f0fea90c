// The bulk statistics tool: one run per collection cycle serves all domains.
// Run on the tool's own thread, which the collector starts for each cycle and
// joins before it uses the document; it shares only the runner's tables and
// the log with the other threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kvm-daemon/kvm/kvm_stats_reader.h"
#include "kvm-daemon/runner/command_runner.h"
#include "schema/kvm_stats_document.h"

namespace kvmd {

inline constexpr std::string_view kKVMStatsPath = "/usr/bin/kvm-stats";

// A hung tool would stop the collector for good while every heartbeat keeps
// carrying the last inventory as if it were current; bounded like virsh, at
// the limit the tool's own longest run keeps clear of.
inline constexpr std::chrono::nanoseconds kKVMStatsTimeLimit = schema::kToolTimeLimit;

// Runs the tool at `path` (no arguments, no search path) and reads its
// document; logs every failure and returns no document then. A run beyond
// `timeLimit` is killed with everything it started and counts as failed.
[[nodiscard]] std::optional<KVMStatsDocument> runKVMStats(
    CommandRunner& runner, std::string_view path = kKVMStatsPath,
    std::chrono::nanoseconds timeLimit = kKVMStatsTimeLimit);

}  // namespace kvmd
