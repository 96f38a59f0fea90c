#include "kvm-stats/figures.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "schema/guest_memory.h"

namespace kvmd::stats {
namespace {

std::optional<double> finitePercent(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return std::clamp(v, 0.0, 100.0);
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::optional<double> cpuPercent(uint64_t before, uint64_t after, std::chrono::nanoseconds elapsed,
                                 uint64_t vcpus) {
  if (elapsed.count() <= 0 || vcpus == 0 || after < before) return std::nullopt;
  const double gained = static_cast<double>(after - before);
  const double capacity = static_cast<double>(elapsed.count()) * static_cast<double>(vcpus);
  return finitePercent(gained / capacity * 100);
}

std::optional<uint64_t> memoryInUseKiB(const DomainSample& s) {
  auto inUse = schema::guestMemoryInUseKiB({s.availableKiB, s.unusedKiB, s.usableKiB});
  return inUse ? inUse : s.balloonCurrentKiB;
}

std::optional<double> ramPercent(const DomainSample& s) {
  if (!s.maxMemoryKiB || *s.maxMemoryKiB == 0) return std::nullopt;
  auto inUse = memoryInUseKiB(s);
  if (!inUse) return std::nullopt;
  return finitePercent(static_cast<double>(*inUse) / static_cast<double>(*s.maxMemoryKiB) * 100);
}

std::optional<double> diskPercent(const std::vector<DiskSize>& disks) {
  double allocation = 0;
  double capacity = 0;
  for (const auto& d : disks) {
    // An empty CD-ROM drive reports neither figure; a disk of no size has
    // nothing to be full of.
    if (!d.allocation || !d.capacity || *d.capacity == 0) continue;
    allocation += static_cast<double>(*d.allocation);
    capacity += static_cast<double>(*d.capacity);
  }
  if (capacity == 0) return std::nullopt;
  return finitePercent(allocation / capacity * 100);
}

ByteRates byteRates(const std::vector<InterfaceCounters>& before,
                    const std::vector<InterfaceCounters>& after, std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0 || before.size() != after.size()) return {};
  // An interface plugged in or out between the samples: the sums would count
  // bytes from different devices.
  for (size_t i = 0; i < after.size(); ++i) {
    if (before[i].name != after[i].name) return {};
  }
  auto rate = [&](std::optional<uint64_t> InterfaceCounters::*counter) -> std::optional<double> {
    double gained = 0;
    for (size_t i = 0; i < after.size(); ++i) {
      const auto& b = before[i].*counter;
      const auto& a = after[i].*counter;
      if (!b || !a || *a < *b) return std::nullopt;
      gained += static_cast<double>(*a - *b);
    }
    const double r = gained / seconds(elapsed);
    if (!std::isfinite(r)) return std::nullopt;
    return r;
  };
  return {rate(&InterfaceCounters::rxBytes), rate(&InterfaceCounters::txBytes)};
}

namespace {

// The rates of one run of a domain between its two samples: CPU and network.
void addRates(const DomainSample& a, const DomainSample& b, StatsEntry& e) {
  const auto elapsed = b.readAt - a.readAt;
  if (a.cpuTimeNs && b.cpuTimeNs && b.vcpus) {
    e.cpuPercent = cpuPercent(*a.cpuTimeNs, *b.cpuTimeNs, elapsed, *b.vcpus);
  }
  if (a.interfaces && b.interfaces) {
    auto rates = byteRates(*a.interfaces, *b.interfaces, elapsed);
    e.rxBps = rates.rx;
    e.txBps = rates.tx;
  }
}

// The status of a domain read well in both samples: ok only for one that ran
// throughout, in one run.
std::string statusOf(const DomainSample& a, const DomainSample& b, bool sameRun) {
  if (!b.state) return "state unknown";
  if (*b.state != DomainState::kRunning) return "not running";
  if (!a.state || *a.state != DomainState::kRunning || !a.id) {
    return "not running at the first sample";
  }
  if (!sameRun) return "restarted between samples";
  return std::string(schema::kStatusOK);
}

}  // namespace

StatsEntry makeEntry(const DomainSample* first, const DomainSample* second) {
  StatsEntry e;
  if (second == nullptr) {
    if (first != nullptr) {
      e.vm = first->name;
      e.uuid = first->uuid;
    }
    e.status = "vanished between samples";
    return e;
  }
  const DomainSample& b = *second;
  e.vm = b.name;
  e.uuid = b.uuid;
  if (!b.error.empty()) {
    e.status = "no statistics: " + b.error;
    return e;
  }

  // What the second sample alone tells: sizes, not rates. An inactive domain's
  // balloon size is its configuration, not memory in use.
  if (b.disks) e.diskPercent = diskPercent(*b.disks);
  if (b.id) e.ramPercent = ramPercent(b);

  if (first == nullptr) {
    e.status = "appeared between samples";
    return e;
  }
  const DomainSample& a = *first;
  if (!a.error.empty()) {
    e.status = "no statistics: " + a.error;
    return e;
  }

  // Counters compare only within one run of the domain: an inactive domain's
  // CPU time is not its own, and a restart starts them over.
  const bool sameRun = a.id && b.id && *a.id == *b.id;
  if (sameRun) addRates(a, b, e);
  e.status = statusOf(a, b, sameRun);
  return e;
}

std::vector<StatsEntry> makeEntries(const std::vector<DomainSample>& first,
                                    const std::vector<DomainSample>& second) {
  std::unordered_map<std::string_view, const DomainSample*> byUUID;
  for (const auto& s : first) byUUID.emplace(s.uuid, &s);
  std::vector<StatsEntry> entries;
  entries.reserve(second.size());
  std::unordered_set<std::string_view> seen;
  for (const auto& s : second) {
    auto it = byUUID.find(s.uuid);
    entries.push_back(makeEntry(it == byUUID.end() ? nullptr : it->second, &s));
    seen.insert(s.uuid);
  }
  for (const auto& s : first) {
    if (!seen.contains(s.uuid)) entries.push_back(makeEntry(&s, nullptr));
  }
  return entries;
}

}  // namespace kvmd::stats
