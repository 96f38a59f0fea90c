// CPU time parsing and the per-domain CPU usage cache. The one MetricsCache is
// created by start-up and then used only by the COLLECTOR THREAD: it holds no
// lock, and no other thread may touch it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kvmd {

// The CPU time text of "virsh dominfo" (12.5s, 1h2m3s, ...) in nanoseconds.
// Never fails: unreadable pieces add nothing.
[[nodiscard]] uint64_t parseCPUTime(std::string_view timeStr);

class MetricsCache {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // The clock is the monotonic one; tests hand in their own.
  explicit MetricsCache(Now clock = [] { return std::chrono::steady_clock::now(); });

  // The domain's CPU use in percent of its vCPU capacity since the previous
  // reading; 0 for the first reading, an unchanged or lower CPU time, or no
  // elapsed time. Every call stores the reading. The collector keys readings
  // by UUID, which, unlike a name, no other domain can take over.
  [[nodiscard]] double calculateCPUUsage(const std::string& domainID, uint64_t currentCPUTime,
                                         int64_t vcpus);
  // The same for a reading taken at `readAt` (when virsh answered), rather
  // than now: a batch's answers are read long before they are all used.
  [[nodiscard]] double calculateCPUUsage(const std::string& domainID, uint64_t currentCPUTime,
                                         int64_t vcpus,
                                         std::chrono::steady_clock::time_point readAt);
  // The time a reading taken now carries.
  [[nodiscard]] std::chrono::steady_clock::time_point now() const { return clock_(); }

  // Drops the readings of every domain not named: the collector hands in the
  // UUIDs of each listing, so domains that no longer exist do not stay in memory
  // for the life of the process on hosts where domains come and go.
  void forgetAllBut(const std::vector<std::string>& domainIDs);

 private:
  Now clock_;
  std::unordered_map<std::string, uint64_t> prevCPUTimes_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> prevCPUCheck_;
};

}  // namespace kvmd
