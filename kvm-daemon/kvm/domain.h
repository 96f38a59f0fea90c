// A domain's record, step by step: the virsh calls of each round, what each
// answer says, and the finished record. Runs nothing: the collector asks the
// calls (collector.h) and hands the answers here. COLLECTOR THREAD only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "kvm-daemon/kvm/cpu_usage.h"
#include "kvm-daemon/kvm/kvm_stats_map.h"
#include "kvm-daemon/kvm/left_out_notes.h"
#include "kvm-daemon/kvm/virsh_readings.h"
#include "kvm-daemon/records/records.h"
#include "kvm-daemon/virsh/virsh_call.h"

namespace kvmd {

// What the daemon reads from "virsh dominfo". A line it cannot read leaves its
// figure at 0.
struct DomInfo {
  uint64_t maxMemory = 0;  // KiB
  int64_t vcpus = 0;
  uint64_t cpuTime = 0;  // ns
  // The "Name:" line's name, exactly as libvirt holds it.
  std::optional<std::string> name;
  // The "State:" line's state word(s), trimmed: what "domstate" answers.
  std::string state;
};
[[nodiscard]] DomInfo parseDomInfo(std::string_view out);

// What a call asks about a domain.
enum class Ask {
  kInfo,
  kXML,
  kMemStat,
  kCounters,  // the bulk counters of every running domain (bulk_counters.h)
  // Per device, where the bulk call gave no count of that kind of device.
  kBlkList,
  kIfList,
  kBlkStat,
  kIfStat,
};

// Where a domain's load figures come from: the statistics tool's entry when
// usable, else, for a running domain, libvirt's own counters.
enum class Path {
  kNone,        // not chosen yet, or not running and without a usable entry
  kStatistics,  // the statistics tool's entry, status OK
  kFallback,    // libvirt's own counters, through virsh
};

// One domain through a cycle: what its answers said so far, and its record.
struct DomainReading {
  explicit DomainReading(ListedDomain d) : listed(std::move(d)) { vm.uuid = listed.uuid; }

  ListedDomain listed;
  KVMInstance vm;
  std::optional<Error> failure;  // of "dominfo": the domain failed
  // Why the record goes without its definition: it was longer than an
  // answer may be.
  std::optional<Error> definitionLeftOut;
  // The kinds of figure a failed run of its own left out, with the first
  // error of each (for LeftOutNotes).
  std::map<Figure, Error> leftOut;
  bool infoRead = false;
  std::chrono::steady_clock::time_point infoReadAt{};
  Path path = Path::kNone;
  // Where the bulk call kept no counters of disks or interfaces: asked per
  // device, the devices listed.
  bool disksByDevice = false;
  bool interfacesByDevice = false;
  std::vector<std::string> targets;
  std::vector<std::string> interfaces;
  std::optional<uint64_t> guestInUse;
  std::optional<uint64_t> actual;
  BlockStats disk;
  InterfaceStats net;
};

// The calls of one round for a set of domains, and for each call the domain
// (its index) and what it asks.
struct DomainCalls {
  struct Route {
    size_t reading;
    Ask ask;
  };
  std::vector<VirshCall> calls;
  std::vector<Route> routes;
  void add(size_t reading, Ask ask, VirshCall call) {
    calls.push_back(std::move(call));
    routes.push_back(Route{reading, ask});
  }
};

// The rounds of a cycle, the second asked once the first is answered:
//   1. factCalls: every domain's "dominfo" (its state among its facts) and
//      "dumpxml";
//   2. figureCalls, once each domain's path is chosen: on the libvirt
//      fallback a running domain's memory ("dommemstat", read for both of its
//      stages), and when any domain runs, one bulk call for the disk and
//      network counters of them all (routed to no one domain: takeCounters).
// A failed domain is asked nothing more.
[[nodiscard]] DomainCalls factCalls(const std::vector<DomainReading>& readings);
[[nodiscard]] DomainCalls figureCalls(const std::vector<DomainReading>& readings);
// Then, only for a driver that keeps no bulk counters of disks or interfaces
// (libvirt's test driver), the domains' counters asked per device as they
// were before the bulk call: the listings ("domblklist", on the fallback
// "domiflist"), then each device's counters ("domblkstat", "domifstat").
[[nodiscard]] DomainCalls deviceListingCalls(const std::vector<DomainReading>& readings);
[[nodiscard]] DomainCalls deviceCounterCalls(const std::vector<DomainReading>& readings);

// The route of a call for all domains at once.
inline constexpr size_t kAllReadings = static_cast<size_t>(-1);

// Takes one answer: the whole output of a call that succeeded, or its error.
// Only a failed "dominfo" fails the domain (the first such error
// is kept, unchanged); any other failure leaves its figure alone, and a
// definition longer than an answer may be is noted (definitionLeftOut), a
// definition or counters left out otherwise too (leftOut). The
// "dominfo" answer is stamped with the cache's time when it arrives, and
// names the record: its "Name:" line, exactly as libvirt holds the name, or
// the listed name when it has none.
void takeAnswer(DomainReading& r, Ask ask, Result<std::string> out, MetricsCache& cache);

// Takes the bulk counters' answer for every running domain: each disk's
// counters, and on the libvirt fallback each interface's, summed as runs per
// device summed them. A domain absent from it (it stopped meanwhile), a
// device without a figure, or a failed call add nothing. A device whose name
// one of virsh's tables would print escaped is left out, with a line naming
// it, as when it was asked by that name. A record without a count of disks
// (or interfaces) leaves them to be asked per device.
void takeCounters(std::vector<DomainReading>& readings, Result<std::string> out);

// Whether a call not answered yet is still worth a run of its own: once
// "dominfo" failed, nothing more is asked about the domain.
[[nodiscard]] bool stillWanted(const DomainReading& r, Ask ask);
// Whether the bulk counters are still worth a run of their own: while any
// domain that did not fail runs.
[[nodiscard]] bool countersWanted(const std::vector<DomainReading>& readings);

// Chooses the domain's path from its statistics entry, found by UUID (or by
// name when the entry carries none), and logs it: "Applying kvm-stats ..." for
// an entry with status OK, a warning when a running domain falls back.
void choosePath(DomainReading& r, const KVMStatsMap& statsMap);

// The record, once every round is answered: the fallback's figures filled in
// (the CPU usage from the cache, by UUID), the block counters for every
// running domain. Only for a domain that did not fail.
[[nodiscard]] KVMInstance finishRecord(DomainReading&& r, MetricsCache& cache);

}  // namespace kvmd
