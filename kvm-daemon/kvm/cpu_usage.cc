#include "kvm-daemon/kvm/cpu_usage.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/numbers.h"
#include "common/text.h"

namespace kvmd {

namespace {

constexpr double kNsPerSecond = 1e9;

bool endsWithS(std::string_view s) { return !s.empty() && s.back() == 's'; }

}  // namespace

uint64_t parseCPUTime(std::string_view timeStr) {
  const std::string_view text = trim(timeStr);

  // The common case, "12.5s". A text with "m" or "h" in it takes the compound
  // path even when it ends in "s" ("1m2s", and also "500ms").
  if (endsWithS(text) && text.find('m') == std::string_view::npos &&
      text.find('h') == std::string_view::npos) {
    if (auto sec = parseFloat(text.substr(0, text.size() - 1))) {
      return toUnsigned(*sec * kNsPerSecond);
    }
  }

  // Each piece that reads adds its share; one that does not adds nothing.
  // The sums wrap around like any unsigned count.
  uint64_t totalNs = 0;
  std::string_view rest = text;
  if (auto h = rest.find('h'); h != std::string_view::npos) {
    // 3600 first: 2.3h must come out at 8.28e12 exactly.
    if (auto hours = parseFloat(rest.substr(0, h)))
      totalNs = toUnsigned(*hours * 3600 * kNsPerSecond);
    rest = rest.substr(h + 1);
  }
  if (auto m = rest.find('m'); m != std::string_view::npos) {
    if (auto mins = parseFloat(rest.substr(0, m))) totalNs += toUnsigned(*mins * 60 * kNsPerSecond);
    rest = rest.substr(m + 1);
  }
  if (endsWithS(rest)) {
    if (auto sec = parseFloat(rest.substr(0, rest.size() - 1))) {
      totalNs += toUnsigned(*sec * kNsPerSecond);
    }
  }
  return totalNs;
}

MetricsCache::MetricsCache(Now clock) : clock_(std::move(clock)) {}

double MetricsCache::calculateCPUUsage(const std::string& domainID, uint64_t currentCPUTime,
                                       int64_t vcpus) {
  return calculateCPUUsage(domainID, currentCPUTime, vcpus, clock_());
}

double MetricsCache::calculateCPUUsage(const std::string& domainID, uint64_t currentCPUTime,
                                       int64_t vcpus, std::chrono::steady_clock::time_point now) {
  const auto prevTimeIt = prevCPUTimes_.find(domainID);
  const bool hasPrev = prevTimeIt != prevCPUTimes_.end();
  const uint64_t prevTime = hasPrev ? prevTimeIt->second : 0;
  const auto prevCheckIt = prevCPUCheck_.find(domainID);
  const bool hasCheck = prevCheckIt != prevCPUCheck_.end();
  const auto prevCheck = hasCheck ? prevCheckIt->second : now;

  // Every reading is kept, including those that yield 0 below: the next call
  // measures from here.
  prevCPUTimes_[domainID] = currentCPUTime;
  prevCPUCheck_[domainID] = now;

  if (!hasPrev || !hasCheck) return 0;
  const int64_t timeDelta =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - prevCheck).count();
  if (timeDelta <= 0) return 0;
  // A lower reading means the counter started over (the domain was restarted
  // under the same name); the unsigned difference would wrap around and claim
  // full load, so report nothing for this interval instead.
  if (currentCPUTime <= prevTime) return 0;
  // A vCPU count below 1 leaves no capacity to measure against.
  if (vcpus < 1) return 0;

  const uint64_t cpuDelta = currentCPUTime - prevTime;
  double usage = (static_cast<double>(cpuDelta) / static_cast<double>(timeDelta)) * 100;
  const double maxUsage = 100 * static_cast<double>(vcpus);
  if (usage > maxUsage) usage = maxUsage;
  return usage / static_cast<double>(vcpus);
}

void MetricsCache::forgetAllBut(const std::vector<std::string>& domainIDs) {
  std::unordered_set<std::string_view> keep(domainIDs.begin(), domainIDs.end());
  std::erase_if(prevCPUTimes_, [&](const auto& e) { return !keep.contains(e.first); });
  std::erase_if(prevCPUCheck_, [&](const auto& e) { return !keep.contains(e.first); });
}

}  // namespace kvmd
