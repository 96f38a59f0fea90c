// Domains read through virsh as a collection cycle reads them, with a
// statistics map given up front instead of the tool's run: for tests of a
// domain's record that want real virsh answers (a fake program or scripted
// runs) without a listing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "kvm-daemon/kvm/collector.h"
#include "kvm-daemon/kvm/domain.h"

namespace kvmd::test {

// The records of the domains that did not fail, in listed order; each failed
// domain is added to `failed` as "name: error", its warning logged as the
// collector logs it.
inline std::vector<KVMInstance> readDomains(Virsh& virsh, MetricsCache& cache,
                                            const std::vector<ListedDomain>& domains,
                                            const KVMStatsMap& statsMap,
                                            std::vector<std::string>& failed) {
  std::vector<DomainReading> readings;
  for (const ListedDomain& d : domains) readings.emplace_back(d);
  askRound(virsh, cache, readings, factCalls(readings), false);
  for (DomainReading& r : readings) {
    if (r.failure) {
      logLine(marked(kMarkWarn, "Warning: Could not get details for VM ") + r.listed.name + ": " +
              r.failure->message());
      failed.push_back(r.listed.name + ": " + r.failure->message());
      continue;
    }
    choosePath(r, statsMap);
  }
  askRound(virsh, cache, readings, listingCalls(readings), true);
  askRound(virsh, cache, readings, counterCalls(readings), true);
  std::vector<KVMInstance> records;
  for (DomainReading& r : readings) {
    if (!r.failure) records.push_back(finishRecord(std::move(r), cache));
  }
  return records;
}

// One domain's record, or the error of its failed "domstate" or "dominfo".
inline Result<KVMInstance> readDomain(Virsh& virsh, MetricsCache& cache, const ListedDomain& domain,
                                      const KVMStatsMap& statsMap) {
  std::vector<DomainReading> readings;
  readings.emplace_back(domain);
  askRound(virsh, cache, readings, factCalls(readings), false);
  if (readings[0].failure) return std::unexpected(std::move(*readings[0].failure));
  choosePath(readings[0], statsMap);
  askRound(virsh, cache, readings, listingCalls(readings), true);
  askRound(virsh, cache, readings, counterCalls(readings), true);
  return finishRecord(std::move(readings[0]), cache);
}

}  // namespace kvmd::test
