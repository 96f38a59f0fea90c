#include "kvm-daemon/kvm/collector.h"

#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/go_format.h"
#include "common/log.h"
#include "common/text.h"
#include "kvm-daemon/kvm/domain.h"

namespace kvmd {
namespace {

constexpr std::chrono::seconds kCollectorPause{2};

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
class StatsToolRun {
 public:
  StatsToolRun(CommandRunner& runner, const CollectorSettings& settings)
      : thread_([this, &runner, &settings] {
          output_ = getKVMStatsData(runner, settings.statsToolPath, settings.statsTimeLimit);
        }) {}

  KVMStatsMap wait() {
    thread_.join();
    if (!output_) return {};
    const size_t entries = output_->results.size();
    logLine(marked(kMarkTrend, "kvm-stats returned ") + std::to_string(entries) + " entries");
    return KVMStatsMap(std::move(output_->results));
  }

 private:
  std::optional<KVMStatsOutput> output_;
  std::jthread thread_;  // last: it starts once output_ is there
};

// The verdict on the failed domains, with the listing taken again: one no
// longer listed was removed while the cycle ran and is left out; the names of
// those still listed, which make the cycle partial.
struct Verdict {
  size_t vanished = 0;
  std::vector<std::string> failedVMs;
};

Verdict judgeFailures(Virsh& virsh, const std::vector<const DomainReading*>& failed) {
  Verdict v;
  if (failed.empty()) return v;
  std::unordered_set<std::string> stillListed;
  auto again = listDomains(virsh);
  if (again) {
    for (const ListedDomain& d : *again) stillListed.insert(d.uuid);
  }
  for (const DomainReading* r : failed) {
    if (again && !stillListed.contains(r->listed.uuid)) {
      logLine(marked(kMarkWarn, "VM ") + r->listed.name +
              " disappeared during collection, leaving it out");
      ++v.vanished;
    } else {
      v.failedVMs.push_back(r->listed.name);
    }
  }
  return v;
}

}  // namespace

void askRound(Virsh& virsh, MetricsCache& cache, std::vector<DomainReading>& readings,
              const DomainCalls& round, bool overlap) {
  if (round.calls.empty()) return;
  virsh.runCalls(
      round.calls,
      [&](size_t i, Result<std::string> out) {
        const DomainCalls::Route& to = round.routes[i];
        takeAnswer(readings[to.reading], to.ask, std::move(out), cache);
      },
      [&](size_t i) {
        const DomainCalls::Route& to = round.routes[i];
        return stillWanted(readings[to.reading], to.ask);
      },
      overlap);
}

Result<std::vector<KVMInstance>> getKVMInstances(CommandRunner& runner, MetricsCache& cache,
                                                 const CollectorSettings& settings) {
  auto found = runner.lookPath(kVirshProgram);
  if (!found) {
    logLine(marked(kMarkWarn, "virsh not found in PATH - KVM metrics disabled"));
    return std::vector<KVMInstance>{};
  }
  logLine(marked(kMarkSearch, "Found virsh at: ") + *found);

  // The listing.
  Virsh virsh(runner, settings.virshTimeLimit, settings.batched, settings.overlapBatches);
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

  std::vector<DomainReading> readings;
  readings.reserve(total);
  for (ListedDomain& d : *listed) readings.emplace_back(std::move(d));

  // The tool samples while the first round runs. That round's answers are
  // timed where they are taken (dominfo's CPU time), so one batch at a time.
  StatsToolRun tool(runner, settings);
  askRound(virsh, cache, readings, factCalls(readings), /*overlap=*/false);
  const KVMStatsMap statsMap = tool.wait();

  // Each domain's path, or its failure, logged in listed order.
  std::vector<const DomainReading*> failed;
  for (DomainReading& r : readings) {
    if (r.failure) {
      logLine(marked(kMarkWarn, "Warning: Could not get details for VM ") + r.listed.name + ": " +
              r.failure->message());
      failed.push_back(&r);
      continue;
    }
    choosePath(r, statsMap);
  }

  // The later rounds: what each path needs, then the counters it named.
  askRound(virsh, cache, readings, listingCalls(readings), /*overlap=*/true);
  askRound(virsh, cache, readings, counterCalls(readings), /*overlap=*/true);

  // Why this cycle's batches fell back, once.
  if (const BatchTrouble& trouble = virsh.batchTrouble(); trouble.failedBatches > 0) {
    std::string line = "virsh batches failed " + std::to_string(trouble.failedBatches) +
                       " times this cycle (the last with: " + trouble.lastError + "); ";
    line += trouble.unasked == 0
                ? "what they left was asked again in smaller batches"
                : std::to_string(trouble.unasked) + " calls they left were not asked";
    logLine(marked(kMarkWarn, "Warning: ") + line);
  }

  // Every record that can be is finished, a partial cycle's too: the CPU
  // usage cache takes each reading as it is used.
  std::vector<KVMInstance> records;
  records.reserve(total - failed.size());
  for (DomainReading& r : readings) {
    if (!r.failure) records.push_back(finishRecord(std::move(r), cache));
  }

  // The verdict: on a busy host a cycle takes minutes and domains come and go
  // meanwhile; only a failed domain that is still listed makes it partial.
  const Verdict verdict = judgeFailures(virsh, failed);
  const std::string got = std::to_string(records.size());
  const std::string expected = std::to_string(total - verdict.vanished);
  if (!verdict.failedVMs.empty()) {
    logLine(marked(kMarkFail, "PARTIAL DATA: collected ") + got + "/" + expected + " VMs, " +
            std::to_string(verdict.failedVMs.size()) + " failed: " +
            formatList(verdict.failedVMs) + " - NOT sending KVM data to prevent data loss");
    return std::unexpected(Error("incomplete VM collection: got " + got + "/" + expected +
                                 ", failed VMs: " + formatList(verdict.failedVMs)));
  }
  logLine(marked(kMarkOk, "Collected details for all ") + got + " KVM instances");
  return records;
}

void runKVMCollectorCycle(CommandRunner& runner, MetricsCache& cache, InventorySlot& slot,
                          const CollectorSettings& settings) {
  auto instances = getKVMInstances(runner, cache, settings);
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
  for (;;) {
    runKVMCollectorCycle(runner, cache, slot, settings);
    std::this_thread::sleep_for(kCollectorPause);
  }
}

}  // namespace kvmd
