// The tool's command line and environment. Pure: the caller hands in the
// arguments and the variable's value.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "schema/kvm_stats_document.h"

namespace kvmd::stats {

inline constexpr std::string_view kIntervalVariable = "KVM_STATS_INTERVAL_SECONDS";
// The interval's upper bound and libvirt's allowance beyond it are fixed
// with the daemon's time limit for the tool (schema/kvm_stats_document.h).
using schema::kLibvirtAllowance;
using schema::kMaxSampleIntervalSeconds;

inline constexpr int64_t kDefaultSampleIntervalSeconds = 1;

struct Settings {
  enum class Action { kRun, kHelp, kVersion };
  Action action = Action::kRun;
  int64_t intervalSeconds = kDefaultSampleIntervalSeconds;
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
// Another allowance only in the tests' copy of the tool.
[[nodiscard]] std::chrono::seconds runLimit(int64_t intervalSeconds,
                                            std::chrono::seconds allowance = kLibvirtAllowance);

}  // namespace kvmd::stats
