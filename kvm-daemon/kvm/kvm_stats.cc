#include "kvm-daemon/kvm/kvm_stats.h"

#include <charconv>
#include <chrono>
#include <cstddef>
#include <utility>

#include "common/go_format.h"
#include "common/log.h"

namespace kvmd {
namespace {

// How many entries the warning about impossible figures names; a tool gone
// wrong for every domain of a large host still gives a line one can read.
constexpr std::size_t kNamedEntries = 10;

// The shortest text that reads back as the same double: -5, 150.5, -1e+30.
std::string shortestText(double v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

// "Ignoring kvm-stats figures out of range: web1 cpu_percent=-5
// ram_percent=-50; db2 rx_bps=-1000", the figures of one entry together,
// entries in the document's order.
std::string leftOutText(const std::vector<ImpossibleFigure>& leftOut) {
  std::string text = "Ignoring kvm-stats figures out of range:";
  std::size_t entries = 0;
  for (std::size_t i = 0; i < leftOut.size(); ++i) {
    const ImpossibleFigure& f = leftOut[i];
    const bool newEntry = i == 0 || f.vm != leftOut[i - 1].vm;
    if (newEntry) ++entries;
    if (entries > kNamedEntries) continue;
    if (newEntry) {
      text += i == 0 ? " " : "; ";
      text += f.vm.empty() ? std::string_view("(no name)") : std::string_view(f.vm);
    }
    text += ' ';
    text += f.field;
    text += '=';
    text += shortestText(f.value);
  }
  if (entries > kNamedEntries) {
    text += "; and " + std::to_string(entries - kNamedEntries) + " more";
  }
  return text;
}

}  // namespace

std::optional<KVMStatsDocument> runKVMStats(CommandRunner& runner, std::string_view path,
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

  auto doc = parseKVMStatsDocument(*output);
  if (!doc) {
    logLine(marked(kMarkFail, "Failed to parse kvm-stats output: ") + doc.error().message());
    return std::nullopt;
  }
  if (!doc->leftOut.empty()) logLine(marked(kMarkWarn, leftOutText(doc->leftOut)));
  return std::move(*doc);
}

}  // namespace kvmd
