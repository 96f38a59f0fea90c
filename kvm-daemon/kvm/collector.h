// The KVM collector: the COLLECTOR THREAD. Each cycle lists the domains, reads
// their records and stores a complete inventory in the slot, or keeps the
// previous one when a domain that still exists failed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "kvm-daemon/kvm/cpu_usage.h"
#include "kvm-daemon/kvm/domain.h"
#include "kvm-daemon/kvm/inventory_slot.h"
#include "kvm-daemon/kvm/kvm_stats.h"
#include "kvm-daemon/kvm/left_out_notes.h"
#include "kvm-daemon/records/records.h"
#include "kvm-daemon/runner/command_runner.h"
#include "kvm-daemon/virsh/virsh.h"

namespace kvmd {

// What the daemon fixes and tests change.
struct CollectorSettings {
  std::string kvmStatsPath{kKVMStatsPath};
  std::chrono::nanoseconds virshTimeLimit = kVirshTimeLimit;
  std::chrono::nanoseconds kvmStatsTimeLimit = kKVMStatsTimeLimit;
  // The heartbeats' interval, which the loop paces its cycles to
  // (collector_pace.h); 0 knows none: 2 s of pause after each cycle.
  std::chrono::nanoseconds heartbeatInterval{0};
  VirshBatching batching = VirshBatching::kTwoAtATime;
  // True asks one virsh kept from cycle to cycle (virsh_session.h) where the
  // loop keeps one; false starts fresh virsh processes every cycle (as
  // `batching` says), which is also what a cycle falls back on.
  bool keepSession = true;
};

// A domain that failed this cycle: its listing, and the error of its
// "domstate" or "dominfo".
struct FailedDomain {
  ListedDomain listed;
  Error error;
};

// The listed domains, read.
struct DomainsRead {
  std::vector<KVMInstance> records;     // of the domains that did not fail, in listed order
  std::vector<LeftOutFigures> leftOut;  // what each record went without, in the same order
  std::vector<FailedDomain> failed;     // in listed order
  // Calls virsh was never asked (the cycle's allowance of failed batches was
  // spent): not failed calls, but the cycle cannot be complete. Nothing more
  // is asked once there is one, and then nothing else here counts.
  size_t unanswered = 0;
  // A run of its own that our time limit ended: libvirt gave no answer, and
  // the cycle ended there, incomplete; nothing else here counts either.
  std::optional<Error> stalled;
};

// The rounds of a cycle for the listed domains, in their order: the first
// round (every domain's facts, one batch at a time: its answers are timed);
// the statistics tool's entries, from `entries`, which is called once that
// round is answered (the tool samples meanwhile); each domain's path, or its
// failure, logged in listed order, with a warning for a definition left out;
// the later rounds (what each path needs, then the counters it named); the
// batches' trouble logged; the records.
[[nodiscard]] DomainsRead readDomains(Virsh& virsh, MetricsCache& cache,
                                      std::vector<ListedDomain> domains,
                                      const std::function<KVMStatsMap()>& entries);

// One collection cycle, top to bottom: the listing; the statistics tool
// started; the rounds (readDomains); the verdict, with the listing taken again
// when a domain failed: one no longer listed was removed during the cycle and
// is left out; a call virsh was never asked, or one it gave no answer to
// within our time limit, makes the cycle incomplete, blaming no domain. A complete list (possibly
// empty) or an error. With a `session` (and keepSession), virsh is asked through it; the session
// also remembers across cycles a virsh program that refused the marker commands, which is then
// asked run by run (even without keepSession) until another program is found in its place. With
// `notes`, a complete cycle tells what its records newly go without, and what came back
// (left_out_notes.h).
[[nodiscard]] Result<std::vector<KVMInstance>> getKVMInstances(
    CommandRunner& runner, MetricsCache& cache, const CollectorSettings& settings = {},
    VirshSession* session = nullptr, LeftOutNotes* notes = nullptr);

// One turn of the loop without its pause: a complete list replaces the slot's
// content (an empty one included); an incomplete cycle leaves the slot alone.
void runKVMCollectorCycle(CommandRunner& runner, MetricsCache& cache, InventorySlot& slot,
                          const CollectorSettings& settings = {}, VirshSession* session = nullptr,
                          LeftOutNotes* notes = nullptr);

// Cycles for ever, each started as collector_pace.h says for the settings'
// heartbeat interval (at least 2 s after the last one ended), with one virsh
// session kept across them (unless keepSession is false). Never returns.
[[noreturn]] void runKVMCollectorLoop(CommandRunner& runner, MetricsCache& cache,
                                      InventorySlot& slot, const CollectorSettings& settings = {});

}  // namespace kvmd
