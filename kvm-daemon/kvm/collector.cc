#include "kvm-daemon/kvm/collector.h"

#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/go_format.h"
#include "common/log.h"
#include "common/text.h"
#include "kvm-daemon/kvm/collector_pace.h"
#include "kvm-daemon/kvm/domain.h"

namespace kvmd {
namespace {

// Runs and reads the listing; logs a failure of either. A failed run's error
// is passed on unchanged for the loop's own warning, an unreadable listing's
// with the listing named.
Result<std::vector<ListedDomain>> listDomains(Virsh& virsh) {
  auto listing = virsh.list();
  if (!listing) {
    logLine(marked(kMarkFail, "Failed to run '") + std::string(kVirshListCommand) +
            "': " + listing.error().message());
    return std::unexpected(std::move(listing.error()));
  }
  auto domains = parseDomainList(*listing);
  if (!domains) {
    Error err = wrapError("unreadable '" + std::string(kVirshListCommand) + "' output",
                          std::move(domains.error()));
    logLine(marked(kMarkFail, "Failed to read '") + std::string(kVirshListCommand) +
            "' output: " + err.cause()->message());
    return std::unexpected(std::move(err));
  }
  return domains;
}

// Starts the statistics tool on a thread of its own, so that its sampling
// interval passes while the first round of virsh calls runs; wait() hands its
// entries over, found by the domains' UUIDs (or by name where an entry carries
// none). Nothing else logs while it runs, so its lines keep their place.
class KVMStatsRun {
 public:
  KVMStatsRun(CommandRunner& runner, const CollectorSettings& settings)
      : thread_([this, &runner, &settings] {
          output_ = runKVMStats(runner, settings.kvmStatsPath, settings.kvmStatsTimeLimit);
        }) {}

  KVMStatsMap wait() {
    thread_.join();
    if (!output_) return {};
    const size_t entries = output_->results.size();
    logLine(marked(kMarkTrend, "kvm-stats returned ") + std::to_string(entries) + " entries");
    return KVMStatsMap(std::move(output_->results));
  }

 private:
  std::optional<KVMStatsDocument> output_;
  std::jthread thread_;  // last: it starts once output_ is there
};

// The verdict on the failed domains, with the listing taken again: one no
// longer listed was removed while the cycle ran and is left out; the names of
// those still listed, which make the cycle partial.
struct Verdict {
  size_t vanished = 0;
  std::vector<std::string> failedVMs;
};

Verdict judgeFailures(Virsh& virsh, const std::vector<FailedDomain>& failed) {
  Verdict v;
  if (failed.empty()) return v;
  std::unordered_set<std::string> stillListed;
  auto again = listDomains(virsh);
  if (again) {
    for (const ListedDomain& d : *again) stillListed.insert(d.uuid);
  }
  for (const FailedDomain& f : failed) {
    if (again && !stillListed.contains(f.listed.uuid)) {
      logLine(marked(kMarkWarn, "VM ") + f.listed.name +
              " disappeared during collection, leaving it out");
      ++v.vanished;
    } else {
      v.failedVMs.push_back(f.listed.name);
    }
  }
  return v;
}

// One round of calls through virsh, each answer handed to its domain's
// reading (domain.h) as it comes, in call order.
void askRound(Virsh& virsh, MetricsCache& cache, std::vector<DomainReading>& readings,
              const DomainCalls& round, RoundTiming timing) {
  if (round.calls.empty()) return;
  virsh.runCalls(
      round.calls,
      [&](size_t i, Result<std::string> out) {
        const DomainCalls::Route& to = round.routes[i];
        if (to.reading == kAllReadings) return takeCounters(readings, std::move(out));
        takeAnswer(readings[to.reading], to.ask, std::move(out), cache);
      },
      [&](size_t i) {
        const DomainCalls::Route& to = round.routes[i];
        if (to.reading == kAllReadings) return countersWanted(readings);
        return stillWanted(readings[to.reading], to.ask);
      },
      timing);
}

}  // namespace

DomainsRead readDomains(Virsh& virsh, MetricsCache& cache, std::vector<ListedDomain> domains,
                        const std::function<KVMStatsMap()>& entries) {
  std::vector<DomainReading> readings;
  readings.reserve(domains.size());
  for (ListedDomain& d : domains) readings.emplace_back(std::move(d));

  // The first round's answers are timed where they are taken (dominfo's CPU
  // time).
  askRound(virsh, cache, readings, factCalls(readings), RoundTiming::kTimed);
  const KVMStatsMap statsMap = entries();
  // Once a call went unasked or unanswered the cycle cannot be complete:
  // nothing more is asked, or told, of its domains.
  const BatchTrouble& trouble = virsh.batchTrouble();

  // Each domain's path, or its failure, logged in listed order.
  DomainsRead read;
  for (DomainReading& r : readings) {
    if (trouble.incomplete()) break;
    if (r.failure) {
      logLine(marked(kMarkWarn, "Warning: Could not get details for VM ") + r.listed.name + ": " +
              r.failure->message());
      read.failed.push_back(FailedDomain{r.listed, *r.failure});
      continue;
    }
    if (r.definitionLeftOut) {
      logLine(marked(kMarkWarn, "VM ") + r.vm.name +
              ": sent without its definition: " + r.definitionLeftOut->message());
    }
    choosePath(r, statsMap);
  }

  // The later rounds: what each path needs, and the running domains'
  // counters (per device only where libvirt keeps no bulk ones).
  if (!trouble.incomplete()) {
    askRound(virsh, cache, readings, figureCalls(readings), RoundTiming::kUntimed);
  }
  if (!trouble.incomplete()) {
    askRound(virsh, cache, readings, deviceListingCalls(readings), RoundTiming::kUntimed);
  }
  if (!trouble.incomplete()) {
    askRound(virsh, cache, readings, deviceCounterCalls(readings), RoundTiming::kUntimed);
  }

  // Why this cycle's batches fell back, once.
  if (trouble.failedBatches > 0) {
    std::string line = "virsh batches failed " + std::to_string(trouble.failedBatches) +
                       " times this cycle (the last with: " + trouble.lastError + "); ";
    if (trouble.stalled) {
      line += "the cycle ended where a run of its own got no answer";
    } else if (trouble.unasked == 0) {
      line += "what they left was asked again in smaller batches";
    } else {
      line += std::to_string(trouble.unasked) + " calls they left were not asked";
    }
    logLine(marked(kMarkWarn, "Warning: ") + line);
  }
  if (trouble.incomplete()) {
    read.unanswered = trouble.unasked;
    read.stalled = trouble.stalled;
    return read;
  }

  // Every record that can be is finished, a partial cycle's too: the CPU
  // usage cache takes each reading as it is used.
  read.records.reserve(readings.size() - read.failed.size());
  for (DomainReading& r : readings) {
    if (r.failure) continue;
    read.leftOut.push_back(LeftOutFigures{r.vm.uuid, r.vm.name, std::move(r.leftOut)});
    read.records.push_back(finishRecord(std::move(r), cache));
  }
  return read;
}

namespace {

Result<std::vector<KVMInstance>> collect(CommandRunner& runner, MetricsCache& cache,
                                         const CollectorSettings& settings, Virsh& virsh,
                                         LeftOutNotes* notes);

}  // namespace

Result<std::vector<KVMInstance>> getKVMInstances(CommandRunner& runner, MetricsCache& cache,
                                                 const CollectorSettings& settings,
                                                 VirshSession* session, LeftOutNotes* notes) {
  auto found = runner.lookPath(kVirshProgram);
  if (!found) {
    logLine(marked(kMarkWarn, "virsh not found in PATH - KVM metrics disabled"));
    return std::vector<KVMInstance>{};
  }
  logLine(marked(kMarkSearch, "Found virsh at: ") + *found);

  if (session == nullptr) {
    Virsh virsh(runner, settings.virshTimeLimit, settings.batching);
    return collect(runner, cache, settings, virsh, notes);
  }
  Virsh virsh(runner, settings.virshTimeLimit, settings.batching, *session, settings.keepSession,
              *found);
  return collect(runner, cache, settings, virsh, notes);
}

namespace {

Result<std::vector<KVMInstance>> collect(CommandRunner& runner, MetricsCache& cache,
                                         const CollectorSettings& settings, Virsh& virsh,
                                         LeftOutNotes* notes) {
  // The listing.
  auto listed = listDomains(virsh);
  if (!listed) return std::unexpected(std::move(listed.error()));
  {
    std::vector<std::string> uuids;
    uuids.reserve(listed->size());
    for (const ListedDomain& d : *listed) uuids.push_back(d.uuid);
    cache.forgetAllBut(uuids);
  }
  const size_t total = listed->size();
  logLine(marked(kMarkList, "Found ") + std::to_string(total) + " VMs from virsh list");
  if (total == 0) return std::vector<KVMInstance>{};

  // The tool samples while the first round runs.
  KVMStatsRun tool(runner, settings);
  DomainsRead read = readDomains(virsh, cache, std::move(*listed), [&] { return tool.wait(); });
  if (read.stalled) {
    return std::unexpected(wrapError("incomplete VM collection", std::move(*read.stalled)));
  }
  if (read.unanswered > 0) {
    return std::unexpected(Error("incomplete VM collection: virsh was not asked " +
                                 std::to_string(read.unanswered) + " calls"));
  }

  // The verdict: on a busy host a cycle takes minutes and domains come and go
  // meanwhile; only a failed domain that is still listed makes it partial.
  const Verdict verdict = judgeFailures(virsh, read.failed);
  const std::string got = std::to_string(read.records.size());
  const std::string expected = std::to_string(total - verdict.vanished);
  if (!verdict.failedVMs.empty()) {
    logLine(marked(kMarkFail, "PARTIAL DATA: collected ") + got + "/" + expected + " VMs, " +
            std::to_string(verdict.failedVMs.size()) + " failed: " + formatList(verdict.failedVMs) +
            " - NOT sending KVM data to prevent data loss");
    return std::unexpected(Error("incomplete VM collection: got " + got + "/" + expected +
                                 ", failed VMs: " + formatList(verdict.failedVMs)));
  }
  logLine(marked(kMarkOk, "Collected details for all ") + got + " KVM instances");
  if (notes != nullptr) notes->update(read.leftOut);
  return std::move(read.records);
}

}  // namespace

void runKVMCollectorCycle(CommandRunner& runner, MetricsCache& cache, InventorySlot& slot,
                          const CollectorSettings& settings, VirshSession* session,
                          LeftOutNotes* notes) {
  auto instances = getKVMInstances(runner, cache, settings, session, notes);
  if (!instances) {
    logLine(marked(kMarkWarn, "KVM collector: incomplete collection, retaining previous data: ") +
            instances.error().message());
    return;
  }
  const size_t count = instances->size();
  slot.set(std::move(*instances));
  logLine(marked(kMarkStored, "KVM collector: stored ") + std::to_string(count) +
          " complete instances");
}

void runKVMCollectorLoop(CommandRunner& runner, MetricsCache& cache, InventorySlot& slot,
                         const CollectorSettings& settings) {
  VirshSession session(runner, VirshSessionSettings{.timeLimit = settings.virshTimeLimit});
  LeftOutNotes notes;
  CollectorPace pace(settings.heartbeatInterval);
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    runKVMCollectorCycle(runner, cache, slot, settings, &session, &notes);
    std::this_thread::sleep_until(
        pace.nextStart(start, std::chrono::steady_clock::now(), slot.lastTaken()));
  }
}

}  // namespace kvmd
