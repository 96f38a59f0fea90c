// The tool's command line and environment. Pure: the caller hands in the
// arguments and the variable's value.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "kvm-daemon/common/error.h"

namespace kvmd::stats {

inline constexpr std::string_view kIntervalVariable = "KVM_STATS_INTERVAL_SECONDS";
// The daemon waits for the tool at every collection cycle: an hour between
// the samples is already far beyond any use.
inline constexpr int64_t kMaxIntervalSeconds = 3600;

struct Settings {
  enum class Action { kRun, kHelp, kVersion };
  Action action = Action::kRun;
  int64_t intervalSeconds = 1;
};

// args: the arguments after the program name. interval: the value of
// KVM_STATS_INTERVAL_SECONDS, empty when unset. Errors are one line, meant
// for standard error, and end the tool with exit status 2.
[[nodiscard]] Result<Settings> parseSettings(const std::vector<std::string_view>& args,
                                             std::optional<std::string_view> interval);

// What --help prints.
[[nodiscard]] std::string_view usageText();

// How long the whole run may take before it gives up: the interval plus time
// for connecting and for both samples, well under the minute the daemon
// allows a cycle.
[[nodiscard]] std::chrono::seconds runLimit(int64_t intervalSeconds);

}  // namespace kvmd::stats
