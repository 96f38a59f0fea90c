#include "kvm-daemon/kvm/kvm_stats.h"

#include <chrono>
#include <utility>

#include "kvm-daemon/common/go_format.h"
#include "kvm-daemon/common/log.h"

namespace kvmd {

std::optional<KVMStatsOutput> getKVMStatsData(CommandRunner& runner, std::string_view path,
                                              std::chrono::nanoseconds timeLimit) {
  const std::string program(path);
  if (!runner.exists(program)) {
    logLine(marked(kMarkWarn, "kvm-stats binary not found at ") + program +
            " - using libvirt fallback");
    return std::nullopt;
  }

  logLine(marked(kMarkStats, "Running kvm-stats..."));
  const auto start = std::chrono::steady_clock::now();
  auto output = runner.run(Command{program, {}, timeLimit});
  if (!output) {
    logLine(marked(kMarkFail, "Failed to run kvm-stats: ") + output.error().message());
    return std::nullopt;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  logLine(marked(kMarkOk, "kvm-stats completed in ") +
          formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));

  auto doc = parseKVMStatsOutput(*output);
  if (!doc) {
    logLine(marked(kMarkFail, "Failed to parse kvm-stats output: ") + doc.error().message());
    return std::nullopt;
  }
  return std::move(*doc);
}

}  // namespace kvmd
