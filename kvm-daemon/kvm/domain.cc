#include "kvm-daemon/kvm/domain.h"

#include <cmath>
#include <optional>

#include "common/go_format.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/text.h"
#include "kvm-daemon/kvm/bulk_counters.h"
#include "kvm-daemon/kvm/virsh_readings.h"
#include "kvm-daemon/runner/command.h"

namespace kvmd {
namespace {

bool contains(std::string_view line, std::string_view what) {
  return line.find(what) != std::string_view::npos;
}

// The heartbeat's JSON has no way to carry an infinite or NaN figure, and one
// such figure would make every heartbeat unencodable for as long as the tool
// keeps reporting it; a figure the tool's numbers blow up to is reported as 0.
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

std::string percentText(const std::optional<double>& figure) {
  return formatFixed1(figure.value_or(0.0));
}

double bitsPerSecondInMbit(double bytesPerSecond) {
  return finiteOrZero(bytesPerSecond * 8 / 1000000);
}

void applyStatistics(KVMInstance& vm, const schema::StatsEntry& entry) {
  logLine(marked(kMarkStats, "Applying kvm-stats for VM ") + vm.name +
          ": CPU=" + percentText(entry.cpuPercent) + "%, RAM=" + percentText(entry.ramPercent) +
          "%, Disk=" + percentText(entry.diskPercent) + "%");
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

// virsh prints the name after its label padded to 15 columns and one blank,
// in every release: what follows is the name exactly, blanks and all.
std::optional<std::string> nameOf(std::string_view line) {
  constexpr std::string_view kLabel = "Name:";
  constexpr size_t kColumn = 16;
  if (!line.starts_with(kLabel) || line.size() <= kColumn) return std::nullopt;
  if (line.substr(kLabel.size(), kColumn - kLabel.size()).find_first_not_of(' ') !=
      std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(line.substr(kColumn));
}

}  // namespace

DomInfo parseDomInfo(std::string_view out) {
  DomInfo info;
  for (std::string_view line : splitLines(out)) {
    if (auto name = nameOf(line)) {
      info.name = std::move(name);
      continue;
    }
    // The state is read beside the figures: a line feeds the figures as it
    // always did, whatever else it holds.
    if (line.starts_with("State:")) info.state = std::string(trim(line.substr(6)));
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

namespace {

bool isRunning(const DomainReading& r) { return r.vm.state == "running"; }

bool askedAbout(const DomainReading& r) { return !r.failure; }

// The devices to ask counters of, where they are asked per device. One whose
// name virsh printed escaped is left out, with one line naming it: asked
// under that name, virsh would answer for no device, and its counters would
// read as 0.
std::vector<std::string> devicesToAsk(const KVMInstance& vm, DeviceNames devices) {
  if (!devices.escaped.empty()) {
    std::string named;
    for (const std::string& name : devices.escaped) {
      named += (named.empty() ? "\"" : ", \"") + name + "\"";
    }
    logLine(marked(kMarkWarn, "VM ") + vm.name +
            ": no counters for devices whose names virsh printed escaped: " + named);
  }
  return std::move(devices.names);
}

// Sums the devices' counters into `first` and `second`. A device whose name
// one of virsh's tables prints escaped is left out, with one line naming the
// devices so left out.
void sumDevices(const KVMInstance& vm, const std::vector<DeviceCounters>& devices, uint64_t& first,
                uint64_t& second) {
  std::string named;
  for (const DeviceCounters& d : devices) {
    if (auto printed = tablePrintedEscaped(d.name)) {
      named += (named.empty() ? "\"" : ", \"") + *printed + "\"";
      continue;
    }
    first += d.first.value_or(0);
    second += d.second.value_or(0);
  }
  if (!named.empty()) {
    logLine(marked(kMarkWarn, "VM ") + vm.name +
            ": no counters for devices whose names virsh printed escaped: " + named);
  }
}

}  // namespace

DomainCalls factCalls(const std::vector<DomainReading>& readings) {
  DomainCalls round;
  for (size_t i = 0; i < readings.size(); ++i) {
    const std::string& uuid = readings[i].listed.uuid;
    // dominfo first: once it failed, the definition is not asked for.
    round.add(i, Ask::kInfo, domInfoCall(uuid));
    round.add(i, Ask::kXML, dumpXMLCall(uuid));
  }
  return round;
}

DomainCalls figureCalls(const std::vector<DomainReading>& readings) {
  DomainCalls round;
  for (size_t i = 0; i < readings.size(); ++i) {
    const DomainReading& r = readings[i];
    if (!askedAbout(r) || !isRunning(r) || r.path != Path::kFallback) continue;
    round.add(i, Ask::kMemStat, domMemStatCall(r.vm.uuid));
  }
  if (countersWanted(readings)) round.add(kAllReadings, Ask::kCounters, domStatsCountersCall());
  return round;
}

DomainCalls deviceListingCalls(const std::vector<DomainReading>& readings) {
  DomainCalls round;
  for (size_t i = 0; i < readings.size(); ++i) {
    const DomainReading& r = readings[i];
    if (!askedAbout(r) || !isRunning(r)) continue;
    if (r.disksByDevice) round.add(i, Ask::kBlkList, domBlkListCall(r.vm.uuid));
    if (r.interfacesByDevice) round.add(i, Ask::kIfList, domIfListCall(r.vm.uuid));
  }
  return round;
}

DomainCalls deviceCounterCalls(const std::vector<DomainReading>& readings) {
  DomainCalls round;
  for (size_t i = 0; i < readings.size(); ++i) {
    const DomainReading& r = readings[i];
    if (!askedAbout(r) || !isRunning(r)) continue;
    for (const std::string& target : r.targets) {
      round.add(i, Ask::kBlkStat, domBlkStatCall(r.vm.uuid, target));
    }
    for (const std::string& iface : r.interfaces) {
      round.add(i, Ask::kIfStat, domIfStatCall(r.vm.uuid, iface));
    }
  }
  return round;
}

void takeAnswer(DomainReading& r, Ask ask, Result<std::string> out, MetricsCache& cache) {
  if (!out) {
    // Only the facts a record cannot do without fail the domain, and only
    // the first failure counts; every other failure leaves its figure alone.
    if (ask == Ask::kInfo && !r.failure) r.failure = std::move(out.error());
    Error& err = out.error();
    if (ask == Ask::kXML && err.kind() == ErrorKind::kOutputLimit) {
      r.definitionLeftOut = std::move(err);
      return;
    }
    switch (ask) {
      case Ask::kXML: r.leftOut.try_emplace(Figure::kDefinition, std::move(err)); break;
      case Ask::kBlkList:
      case Ask::kBlkStat: r.leftOut.try_emplace(Figure::kDiskCounters, std::move(err)); break;
      case Ask::kIfList:
      case Ask::kIfStat: r.leftOut.try_emplace(Figure::kNetworkCounters, std::move(err)); break;
      default: break;
    }
    return;
  }
  switch (ask) {
    case Ask::kXML:
      // The definition is moved, never copied: it is by far the largest text
      // the daemon holds, and it stays in the inventory until the next
      // cycle's list replaces it.
      r.vm.libvirtXML = std::move(*out);
      break;
    case Ask::kInfo: {
      // Stamped when it arrives: the CPU usage between two cycles is measured
      // from when each CPU time was read, not from when it was used.
      r.infoReadAt = cache.now();
      r.infoRead = true;
      DomInfo info = parseDomInfo(*out);
      r.vm.state = std::move(info.state);
      r.vm.maxMemory = info.maxMemory;
      r.vm.vcpus = info.vcpus;
      r.vm.cpuTime = info.cpuTime;
      // The one place a record is named: the listing pads names in older
      // releases, dominfo prints them exactly in every release.
      r.vm.name = info.name ? std::move(*info.name) : r.listed.name;
      break;
    }
    case Ask::kMemStat:
      // Both stages from the one answer: the guest's own figures, else the
      // balloon's "actual".
      r.guestInUse = parseGuestMemoryInUse(*out);
      r.actual = parseActualMemory(*out);
      break;
    case Ask::kCounters: break;  // for every domain at once: takeCounters
    case Ask::kBlkList: r.targets = devicesToAsk(r.vm, parseBlockTargets(*out)); break;
    case Ask::kIfList: r.interfaces = devicesToAsk(r.vm, parseInterfaceNames(*out)); break;
    case Ask::kBlkStat: {
      CounterSums sums = sumCounters(*out, "rd_bytes", "wr_bytes");
      r.disk.totalRead += sums.first;
      r.disk.totalWrite += sums.second;
      break;
    }
    case Ask::kIfStat: {
      CounterSums sums = sumCounters(*out, "rx_bytes", "tx_bytes");
      r.net.totalRX += sums.first;
      r.net.totalTX += sums.second;
      break;
    }
  }
}

void takeCounters(std::vector<DomainReading>& readings, Result<std::string> out) {
  if (!out) {
    // Every running domain's counters are left out, as when each of its
    // devices' runs failed.
    for (DomainReading& r : readings) {
      if (!askedAbout(r) || !isRunning(r)) continue;
      r.leftOut.try_emplace(Figure::kDiskCounters, out.error());
      if (r.path == Path::kFallback) r.leftOut.try_emplace(Figure::kNetworkCounters, out.error());
    }
    return;
  }
  const auto byName = parseDomainCounters(*out);
  for (DomainReading& r : readings) {
    if (!askedAbout(r) || !isRunning(r)) continue;
    const auto found = byName.find(r.vm.name);
    if (found == byName.end()) continue;
    const DomainCounters& c = found->second;
    if (c.disksCounted) {
      sumDevices(r.vm, c.disks, r.disk.totalRead, r.disk.totalWrite);
    } else {
      r.disksByDevice = true;
    }
    if (r.path != Path::kFallback) continue;
    if (c.interfacesCounted) {
      sumDevices(r.vm, c.interfaces, r.net.totalRX, r.net.totalTX);
    } else {
      r.interfacesByDevice = true;
    }
  }
}

bool stillWanted(const DomainReading& r, Ask ask) {
  return ask == Ask::kInfo || (r.infoRead && !r.failure);
}

bool countersWanted(const std::vector<DomainReading>& readings) {
  for (const DomainReading& r : readings) {
    if (askedAbout(r) && isRunning(r)) return true;
  }
  return false;
}

void choosePath(DomainReading& r, const KVMStatsMap& statsMap) {
  KVMInstance& vm = r.vm;
  const schema::StatsEntry* entry = statsMap.find(vm.uuid, vm.name);
  if (entry != nullptr && entry->status == schema::kStatusOK) {
    applyStatistics(vm, *entry);
    r.path = Path::kStatistics;
  } else if (isRunning(r)) {
    if (entry != nullptr) {
      logLine(marked(kMarkWarn, "VM ") + vm.name + ": kvm-stats status=" + entry->status +
              " (not OK), using libvirt fallback");
    } else {
      logLine(marked(kMarkWarn, "VM ") + vm.name +
              ": not found in kvm-stats results, using libvirt fallback");
    }
    r.path = Path::kFallback;
  }
}

KVMInstance finishRecord(DomainReading&& r, MetricsCache& cache) {
  KVMInstance& vm = r.vm;
  if (r.path == Path::kFallback) {
    // The guest's own figures, else the balloon's "actual", else the maximum.
    vm.memory = r.guestInUse ? *r.guestInUse : r.actual.value_or(vm.maxMemory);
    if (vm.maxMemory != 0) {
      vm.memoryUsage = static_cast<double>(vm.memory) / static_cast<double>(vm.maxMemory) * 100;
    }
    vm.netRX = r.net.totalRX;
    vm.netTX = r.net.totalTX;
    // By UUID: a name can be given up and taken by another domain between
    // two readings, a UUID cannot.
    if (vm.vcpus > 0) {
      vm.cpuUsage = cache.calculateCPUUsage(vm.uuid, vm.cpuTime, vm.vcpus, r.infoReadAt);
    }
  }
  // Block counters are read for every running domain, whichever source gave
  // the other figures.
  if (isRunning(r)) {
    vm.diskRead = r.disk.totalRead;
    vm.diskWrite = r.disk.totalWrite;
  }
  return std::move(vm);
}

}  // namespace kvmd
