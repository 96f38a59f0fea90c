// The tool's command line and environment. Pure: the caller hands in the
// arguments and the variable's value.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kvmd::stats {

inline constexpr std::string_view kIntervalVariable = "KVM_STATS_INTERVAL_SECONDS";
// How long libvirt may take, beyond the interval, for connecting and for both
// samples before the run gives up.
inline constexpr std::chrono::seconds kLibvirtAllowance{20};
// The daemon kills a run of the tool after one minute and then uses no figure
// of that cycle. The longest interval leaves the whole run (interval plus
// libvirt's allowance, 50 s) ten seconds short of that minute, for starting
// the process and a loaded host's scheduling, so that a silent libvirt ends
// the run with the tool's own status and line rather than the daemon's kill.
inline constexpr int64_t kMaxIntervalSeconds = 30;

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

// How long the whole run may take before it gives up: the interval plus
// libvirt's allowance, well under the minute the daemon allows the tool.
[[nodiscard]] std::chrono::seconds runLimit(int64_t intervalSeconds);

}  // namespace kvmd::stats
