// One domain's record: its libvirt facts from virsh, then its load figures from
// the statistics tool's entry when that entry is usable, else (for a running
// domain) from libvirt's own counters. COLLECTOR THREAD only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kvm-daemon/common/error.h"
#include "kvm-daemon/heartbeat/records.h"
#include "kvm-daemon/kvm/cpu_usage.h"
#include "kvm-daemon/kvm/kvm_stats.h"
#include "kvm-daemon/kvm/virsh.h"

namespace kvmd {

// The statistics tool's entries of one cycle by domain name; empty when the
// tool gave no document.
using KVMStatsMap = std::unordered_map<std::string, KVMStatsResult>;

// What the daemon reads from "virsh dominfo". A line it cannot read leaves its
// figure at 0.
struct DomInfo {
  uint64_t maxMemory = 0;  // KiB
  int64_t vcpus = 0;
  uint64_t cpuTime = 0;  // ns
};
[[nodiscard]] DomInfo parseDomInfo(std::string_view out);

// Builds the domain's record: every run names the domain by its listed UUID,
// which the record carries; the name is the listed one, and the statistics
// entry is found by it. Fails only when "domstate" or "dominfo" fails, with
// that run's error unchanged.
[[nodiscard]] Result<KVMInstance> getKVMInstanceDetails(Virsh& virsh, MetricsCache& cache,
                                                        const ListedDomain& domain,
                                                        const KVMStatsMap& statsMap);

}  // namespace kvmd
