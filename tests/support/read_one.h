// One domain read through the collector's rounds, for the tests of what a
// domain's record is made of.
#pragma once

#include <utility>

#include "common/error.h"
#include "kvm-daemon/kvm/collector.h"
#include "kvm-daemon/kvm/cpu_usage.h"
#include "kvm-daemon/kvm/domain.h"

namespace kvmd::test {

// One domain read through the collector's rounds, its entry handed in: its
// record, or the error its "dominfo" failed with.
inline Result<KVMInstance> readOne(Virsh& virsh, MetricsCache& cache, const ListedDomain& domain,
                                   const KVMStatsMap& statsMap) {
  DomainsRead read = readDomains(virsh, cache, {domain}, [&] { return statsMap; });
  if (!read.failed.empty()) return std::unexpected(std::move(read.failed[0].error));
  return std::move(read.records.at(0));
}

}  // namespace kvmd::test
