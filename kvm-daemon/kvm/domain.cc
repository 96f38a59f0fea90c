#include "kvm-daemon/kvm/domain.h"

#include <cmath>
#include <optional>

#include "kvm-daemon/common/go_format.h"
#include "kvm-daemon/common/log.h"
#include "kvm-daemon/common/numbers.h"
#include "kvm-daemon/common/text.h"
#include "kvm-daemon/kvm/fallback_probes.h"

namespace kvmd {
namespace {

bool contains(std::string_view line, std::string_view what) {
  return line.find(what) != std::string_view::npos;
}

// The heartbeat's JSON has no way to carry an infinite or NaN figure, and one
// such figure would make every heartbeat unencodable for as long as the tool
// keeps reporting it; a figure the tool's numbers blow up to is reported as 0.
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

std::string figureText(const std::optional<double>& figure) {
  return formatFixed1(figure.value_or(0.0));
}

double bitsPerSecondInMbit(double bytesPerSecond) {
  return finiteOrZero(bytesPerSecond * 8 / 1000000);
}

void applyStatistics(KVMInstance& vm, const KVMStatsResult& entry) {
  logLine(marked(kMarkStats, "Applying kvm-stats for VM ") + vm.name +
          ": CPU=" + figureText(entry.cpuPercent) + "%, RAM=" + figureText(entry.ramPercent) +
          "%, Disk=" + figureText(entry.diskPercent) + "%");
  if (entry.cpuPercent) vm.cpuUsage = finiteOrZero(*entry.cpuPercent);
  if (entry.ramPercent) {
    vm.memoryUsage = finiteOrZero(*entry.ramPercent);
    if (vm.maxMemory != 0) {
      vm.memory = toUnsigned(static_cast<double>(vm.maxMemory) * *entry.ramPercent / 100);
    }
  }
  if (entry.diskPercent) vm.diskUsage = finiteOrZero(*entry.diskPercent);
  if (entry.rxBps) {
    vm.netRX = toUnsigned(*entry.rxBps);
    vm.netRXMbps = bitsPerSecondInMbit(*entry.rxBps);
  }
  if (entry.txBps) {
    vm.netTX = toUnsigned(*entry.txBps);
    vm.netTXMbps = bitsPerSecondInMbit(*entry.txBps);
  }
}

void applyFallback(Virsh& virsh, MetricsCache& cache, KVMInstance& vm) {
  vm.memory = getActualMemoryUsage(virsh, vm.uuid, vm.maxMemory);
  if (vm.maxMemory != 0) {
    vm.memoryUsage = static_cast<double>(vm.memory) / static_cast<double>(vm.maxMemory) * 100;
  }
  InterfaceStats net = getNetworkInterfaceStats(virsh, vm.uuid);
  vm.netRX = net.totalRX;
  vm.netTX = net.totalTX;
  // By UUID: a name can be given up and taken by another domain between two
  // readings, a UUID cannot.
  if (vm.vcpus > 0) vm.cpuUsage = cache.calculateCPUUsage(vm.uuid, vm.cpuTime, vm.vcpus);
}

}  // namespace

DomInfo parseDomInfo(std::string_view out) {
  DomInfo info;
  for (std::string_view line : splitLines(out)) {
    auto fields = splitFields(line);
    // The first label found decides what the line may feed.
    if (contains(line, "Max memory:")) {
      if (fields.size() < 3) continue;
      if (auto v = parseUnsigned(fields[2])) info.maxMemory = *v;
    } else if (contains(line, "CPU(s):")) {
      if (fields.size() < 2) continue;
      if (auto v = parseSigned(fields[1])) info.vcpus = *v;
    } else if (contains(line, "CPU time:")) {
      if (fields.size() < 3) continue;
      info.cpuTime = parseCPUTime(fields[2]);
    }
  }
  return info;
}

Result<KVMInstance> getKVMInstanceDetails(Virsh& virsh, MetricsCache& cache,
                                          const ListedDomain& domain, const KVMStatsMap& statsMap) {
  KVMInstance vm;
  vm.name = domain.name;
  vm.uuid = domain.uuid;

  auto state = virsh.domState(domain.uuid);
  if (!state) return std::unexpected(std::move(state.error()));
  vm.state = std::string(trim(*state));

  // The definition is moved, never copied: it is by far the largest text the
  // daemon holds, and it stays in the inventory until the next cycle's list
  // replaces it. A failed run (including one that printed more than the
  // runner takes) leaves it empty without failing the domain.
  if (auto xml = virsh.dumpXML(domain.uuid)) vm.libvirtXML = std::move(*xml);

  auto info = virsh.domInfo(domain.uuid);
  if (!info) return std::unexpected(std::move(info.error()));
  DomInfo parsed = parseDomInfo(*info);
  vm.maxMemory = parsed.maxMemory;
  vm.vcpus = parsed.vcpus;
  vm.cpuTime = parsed.cpuTime;

  const bool running = vm.state == "running";
  auto entry = statsMap.find(vm.name);
  if (entry != statsMap.end() && entry->second.status == "OK") {
    applyStatistics(vm, entry->second);
  } else if (running) {
    if (entry != statsMap.end()) {
      logLine(marked(kMarkWarn, "VM ") + vm.name +
              ": kvm-stats status=" + entry->second.status + " (not OK), using libvirt fallback");
    } else {
      logLine(marked(kMarkWarn, "VM ") + vm.name +
              ": not found in kvm-stats results, using libvirt fallback");
    }
    applyFallback(virsh, cache, vm);
  }

  // Block counters are read for every running domain, whichever source gave
  // the other figures.
  if (running) {
    BlockStats disk = getBlockStats(virsh, domain.uuid);
    vm.diskRead = disk.totalRead;
    vm.diskWrite = disk.totalWrite;
  }
  return vm;
}

}  // namespace kvmd
