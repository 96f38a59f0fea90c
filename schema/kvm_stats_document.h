// The statistics tool's document, as the tool writes it and the daemon reads
// it: its keys, the shape of one domain's entry, and the time bounds the two
// programs must agree on. One header, so that a key can only change for both.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kvmd::schema {

// The document: {"timestamp":..,"interval_seconds":..,"results":[entry,...]}.
inline constexpr std::string_view kTimestampKey = "timestamp";
inline constexpr std::string_view kIntervalSecondsKey = "interval_seconds";
inline constexpr std::string_view kResultsKey = "results";

// One domain's entry. An absent figure (a missing key or null) stays absent.
struct StatsEntry {
  std::string vm;      // the domain's name
  std::string status;  // only kStatusOK marks figures to be used
  // libvirt's UUID string; empty when the document gave none (an older or
  // another tool), and the entry is then found by its name.
  std::string uuid;
  std::optional<double> cpuPercent;   // CPU time over elapsed time × vCPUs
  std::optional<double> ramPercent;   // memory in use over the maximum
  std::optional<double> diskPercent;  // allocation over capacity
  std::optional<double> rxBps;        // bytes received per second
  std::optional<double> txBps;        // bytes sent per second
};

// The one status whose entry's figures the daemon uses.
inline constexpr std::string_view kStatusOK = "OK";

// An entry's text keys, in the order the tool writes them.
struct TextKey {
  std::string_view key;
  std::string StatsEntry::*member;
};
inline constexpr TextKey kTextKeys[] = {
    {"vm", &StatsEntry::vm},
    {"status", &StatsEntry::status},
    {"uuid", &StatsEntry::uuid},
};

// An entry's figures, in the order the tool writes them. A percentage runs
// from 0 to 100, a rate from 0 up; anything else is a figure that cannot be.
struct FigureKey {
  std::string_view key;
  std::optional<double> StatsEntry::*member;
  bool percentage;
};
inline constexpr FigureKey kFigureKeys[] = {
    {"cpu_percent", &StatsEntry::cpuPercent, true},
    {"ram_percent", &StatsEntry::ramPercent, true},
    {"disk_percent", &StatsEntry::diskPercent, true},
    {"rx_bps", &StatsEntry::rxBps, false},
    {"tx_bps", &StatsEntry::txBps, false},
};

// The daemon matches keys ignoring ASCII letter case: each key is written in
// lower case, and no two keys of one object are the same.
constexpr bool lowerAndDistinct(std::span<const std::string_view> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (char c : keys[i]) {
      if (c >= 'A' && c <= 'Z') return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}
static_assert(lowerAndDistinct(std::array{kTimestampKey, kIntervalSecondsKey, kResultsKey}));
static_assert([] {
  std::array<std::string_view, std::size(kTextKeys) + std::size(kFigureKeys)> keys{};
  std::size_t i = 0;
  for (const TextKey& t : kTextKeys) keys[i++] = t.key;
  for (const FigureKey& f : kFigureKeys) keys[i++] = f.key;
  return lowerAndDistinct(keys);
}());

// The daemon kills a run of the tool after one minute and then uses no figure
// of that cycle: a hung tool would otherwise hold the collector for good.
inline constexpr std::chrono::seconds kToolTimeLimit{60};

// The tool's interval between its two samples, in whole seconds.
inline constexpr int64_t kMaxSampleIntervalSeconds = 30;
// How long libvirt may take, beyond the interval, for connecting and for both
// samples before the tool gives up on its own.
inline constexpr std::chrono::seconds kLibvirtAllowance{20};

// The longest run (interval plus libvirt's allowance, 50 s) ends ten seconds
// short of the daemon's minute, for starting the process and a loaded host's
// scheduling, so that a silent libvirt ends the run with the tool's own status
// and line rather than the daemon's kill.
static_assert(std::chrono::seconds(kMaxSampleIntervalSeconds) + kLibvirtAllowance +
                  std::chrono::seconds(10) <=
              kToolTimeLimit);

}  // namespace kvmd::schema
