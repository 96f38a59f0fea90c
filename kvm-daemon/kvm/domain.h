// Domains' records: their libvirt facts from virsh, then their load figures
// from the statistics tool's entry when that entry is usable, else (for a
// running domain) from libvirt's own counters. COLLECTOR THREAD only.
//
// The records of a cycle are read in three rounds of virsh calls, each round
// through as few virsh processes as it allows (Virsh::runCalls):
//   1. every domain's "domstate", "dumpxml" and "dominfo";
//   2. once the tool's document is in and each domain's path is chosen, what
//      a running domain's path needs: its disks ("domblklist"), and on the
//      libvirt fallback its memory ("dommemstat") and interfaces ("domiflist");
//   3. the per-device counters ("domblkstat", "domifstat") and, where the
//      guest gave no memory figures, a second "dommemstat".
// Every answer is what a run of its own would give, so each record is what
// reading the domains one by one gives.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kvm-daemon/records/records.h"
#include "kvm-daemon/kvm/cpu_usage.h"
#include "kvm-daemon/kvm/kvm_stats.h"
#include "kvm-daemon/kvm/kvm_stats_map.h"
#include "kvm-daemon/kvm/virsh.h"

namespace kvmd {

// What the daemon reads from "virsh dominfo". A line it cannot read leaves its
// figure at 0.
struct DomInfo {
  uint64_t maxMemory = 0;  // KiB
  int64_t vcpus = 0;
  uint64_t cpuTime = 0;  // ns
  // The "Name:" line's name, exactly as libvirt holds it.
  std::optional<std::string> name;
};
[[nodiscard]] DomInfo parseDomInfo(std::string_view out);

// Called once per domain that failed, in listed order, with the error of its
// failed "domstate" or "dominfo" run, unchanged.
using DomainFailed = std::function<void(const ListedDomain&, const Error&)>;

// Waits for the statistics tool's entries (which may be gathered while the
// first round runs) and hands them over; none when the tool gave no document.
using AwaitStats = std::function<const KVMStatsMap&()>;

// Reads the listed domains' records: one per domain that did not fail, in
// listed order. A record is named by its "dominfo" name when that reads,
// otherwise by the listed name, and carries the listed UUID, by which every
// run names the domain. Its statistics entry is found by that UUID, or by its
// name when the entry carries no UUID (KVMStatsMap). The lines of the
// statistics path and the fallback's warnings are logged domain by domain
// after the first round, in listed order, with `failed` called at each failed
// domain's turn.
[[nodiscard]] std::vector<KVMInstance> readDomains(Virsh& virsh, MetricsCache& cache,
                                                   const std::vector<ListedDomain>& domains,
                                                   const AwaitStats& awaitStats,
                                                   const DomainFailed& failed);

// One domain's record as readDomains reads it; fails only when "domstate" or
// "dominfo" fails, with that run's error unchanged.
[[nodiscard]] Result<KVMInstance> getKVMInstanceDetails(Virsh& virsh, MetricsCache& cache,
                                                        const ListedDomain& domain,
                                                        const KVMStatsMap& statsMap);

}  // namespace kvmd
