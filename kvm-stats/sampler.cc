#include "kvm-stats/sampler.h"

#include <cstdlib>
#include <memory>

namespace kvmd::stats {
namespace {

struct DomainFree {
  void operator()(virDomainPtr d) const { virDomainFree(d); }
};
using DomainPtr = std::unique_ptr<virDomain, DomainFree>;

struct RecordsFree {
  void operator()(virDomainStatsRecordPtr* r) const { virDomainStatsRecordListFree(r); }
};
using RecordsPtr = std::unique_ptr<virDomainStatsRecordPtr[], RecordsFree>;

int lastErrorCode() {
  virErrorPtr e = virGetLastError();
  return e != nullptr ? e->code : static_cast<int>(VIR_ERR_OK);
}

std::optional<uint64_t> known(long long v) {
  if (v < 0) return std::nullopt;  // libvirt's "not available"
  return static_cast<uint64_t>(v);
}

// The common part of every sample of one domain: its name, UUID and run.
DomainSample identify(virDomainPtr dom) {
  DomainSample s;
  if (const char* name = virDomainGetName(dom)) s.name = name;
  char uuid[VIR_UUID_STRING_BUFLEN];
  if (virDomainGetUUIDString(dom, uuid) == 0) s.uuid = uuid;
  const unsigned id = virDomainGetID(dom);
  if (id != static_cast<unsigned>(-1)) s.id = id;
  return s;
}

// The guest's own memory figures, where its balloon driver gives them; the
// balloon's size from the domain's info stands where it gives none.
void fillMemoryStats(virDomainPtr dom, DomainSample& s) {
  virDomainMemoryStatStruct stats[VIR_DOMAIN_MEMORY_STAT_NR];
  const int n = virDomainMemoryStats(dom, stats, VIR_DOMAIN_MEMORY_STAT_NR, 0);
  if (n < 0) virResetLastError();
  for (int i = 0; i < n; ++i) {
    switch (stats[i].tag) {
      case VIR_DOMAIN_MEMORY_STAT_AVAILABLE: s.availableKiB = stats[i].val; break;
      case VIR_DOMAIN_MEMORY_STAT_UNUSED: s.unusedKiB = stats[i].val; break;
      case VIR_DOMAIN_MEMORY_STAT_USABLE: s.usableKiB = stats[i].val; break;
      case VIR_DOMAIN_MEMORY_STAT_ACTUAL_BALLOON: s.balloonCurrentKiB = stats[i].val; break;
      default: break;
    }
  }
}

// Every interface's counters, or nothing when one cannot be read: one
// interface missing would make the sums lie.
std::optional<std::vector<InterfaceCounters>> interfaceCounters(virDomainPtr dom,
                                                                const DomainDevices& devices) {
  std::vector<InterfaceCounters> ifs;
  for (const auto& name : devices.interfaces) {
    virDomainInterfaceStatsStruct st{};
    if (virDomainInterfaceStats(dom, name.c_str(), &st, sizeof st) < 0) {
      virResetLastError();
      return std::nullopt;
    }
    ifs.push_back({name, known(st.rx_bytes), known(st.tx_bytes)});
  }
  return ifs;
}

// Every disk's sizes; a disk that reports none (an empty CD-ROM drive, for
// one) is listed without them.
std::vector<DiskSize> diskSizes(virDomainPtr dom, const DomainDevices& devices) {
  std::vector<DiskSize> disks;
  for (const auto& name : devices.disks) {
    virDomainBlockInfo bi{};
    if (virDomainGetBlockInfo(dom, name.c_str(), &bi, 0) < 0) {
      virResetLastError();
      disks.push_back({name, std::nullopt, std::nullopt});
      continue;
    }
    disks.push_back({name, bi.allocation, bi.capacity});
  }
  return disks;
}

}  // namespace

std::string lastLibvirtError() {
  std::string msg = virGetLastErrorMessage();
  for (char& c : msg) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  virResetLastError();
  return msg;
}

Sampler::Sampler(virConnectPtr conn, MonotonicTime monotonic)
    : conn_(conn), monotonic_(std::move(monotonic)) {}

Result<std::vector<DomainSample>> Sampler::take(bool full) {
  // The first sample only needs what rates are made of; the block group in
  // particular costs the hypervisor a query of every disk.
  unsigned groups =
      VIR_DOMAIN_STATS_STATE | VIR_DOMAIN_STATS_CPU_TOTAL | VIR_DOMAIN_STATS_INTERFACE;
  if (full) groups |= VIR_DOMAIN_STATS_BALLOON | VIR_DOMAIN_STATS_VCPU | VIR_DOMAIN_STATS_BLOCK;

  virDomainStatsRecordPtr* raw = nullptr;
  auto t0 = monotonic_();
  // NOWAIT: a domain busy with a long job (a migration, a stuck monitor) gives
  // what can be read at once instead of holding the whole run up.
  int n = virConnectGetAllDomainStats(
      conn_, groups, &raw,
      noWait_ ? static_cast<unsigned>(VIR_CONNECT_GET_ALL_DOMAINS_STATS_NOWAIT) : 0u);
  if (n < 0 && noWait_ && lastErrorCode() == VIR_ERR_INVALID_ARG) {
    // A library older than the flag.
    virResetLastError();
    noWait_ = false;
    t0 = monotonic_();
    n = virConnectGetAllDomainStats(conn_, groups, &raw, 0);
  }
  const auto t1 = monotonic_();
  if (n < 0) {
    if (lastErrorCode() == VIR_ERR_NO_SUPPORT) {
      virResetLastError();
      return takeOneByOne(full);
    }
    return std::unexpected(Error("failed to read domain statistics: " + lastLibvirtError()));
  }
  RecordsPtr records(raw);

  std::vector<DomainSample> samples;
  samples.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    virDomainStatsRecordPtr r = records[i];
    DomainSample s = identify(r->dom);
    s.readAt = t0 + (t1 - t0) / 2;
    const RecordGroups found = readStatsRecord(r->params, r->nparams, s);
    if (!found.state) {
      int state = 0;
      int reason = 0;
      if (virDomainGetState(r->dom, &state, &reason, 0) == 0) {
        s.state = static_cast<DomainState>(state);
      } else {
        s.error = lastLibvirtError();
      }
    }
    if (s.error.empty()) fillMissing(r->dom, found, full, s);
    samples.push_back(std::move(s));
  }
  return samples;
}

// For a driver without the bulk call at all: the listing, then one domain at
// a time.
Result<std::vector<DomainSample>> Sampler::takeOneByOne(bool full) {
  virDomainPtr* raw = nullptr;
  const int n = virConnectListAllDomains(conn_, &raw, 0);
  if (n < 0) return std::unexpected(Error("failed to list domains: " + lastLibvirtError()));
  std::vector<DomainPtr> doms;
  doms.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) doms.emplace_back(raw[i]);
  std::free(raw);

  std::vector<DomainSample> samples;
  samples.reserve(doms.size());
  for (const auto& dom : doms) {
    DomainSample s = identify(dom.get());
    int state = 0;
    int reason = 0;
    if (virDomainGetState(dom.get(), &state, &reason, 0) == 0) {
      s.state = static_cast<DomainState>(state);
      fillMissing(dom.get(), RecordGroups{.state = true}, full, s);
    } else {
      s.error = lastLibvirtError();
    }
    samples.push_back(std::move(s));
  }
  return samples;
}

void Sampler::fillMissing(virDomainPtr dom, const RecordGroups& groups, bool full,
                          DomainSample& s) {
  // An inactive domain has no counters to read, and libvirt's answer for one
  // (its own daemon's CPU time, say) is none of the domain's.
  if (!s.id) return;

  if (!groups.cpu || (full && (!groups.vcpu || !groups.balloon))) {
    if (!fillFromInfo(dom, groups, full, s)) return;
  }
  if (full && !groups.balloon) fillMemoryStats(dom, s);

  if (!groups.net || (full && !groups.block)) {
    const DomainDevices* devices = devicesOf(dom, s.uuid);
    if (devices != nullptr && !groups.net) {
      if (auto ifs = interfaceCounters(dom, *devices)) s.interfaces = std::move(*ifs);
    }
    if (devices != nullptr && full && !groups.block) s.disks = diskSizes(dom, *devices);
  }
}

bool Sampler::fillFromInfo(virDomainPtr dom, const RecordGroups& groups, bool full,
                           DomainSample& s) {
  virDomainInfo info{};
  const auto t0 = monotonic_();
  const int rc = virDomainGetInfo(dom, &info);
  const auto t1 = monotonic_();
  if (rc < 0) {
    if (lastErrorCode() != VIR_ERR_NO_SUPPORT) {
      // The domain went away, or libvirt refuses it: nothing of it is known.
      s.error = lastLibvirtError();
      return false;
    }
    virResetLastError();
    return true;
  }
  if (!groups.cpu) {
    s.cpuTimeNs = info.cpuTime;
    s.readAt = t0 + (t1 - t0) / 2;
  }
  if (full && !groups.vcpu) s.vcpus = info.nrVirtCpu;
  if (full && !groups.balloon) {
    s.maxMemoryKiB = info.maxMem;
    s.balloonCurrentKiB = info.memory;
  }
  return true;
}

const DomainDevices* Sampler::devicesOf(virDomainPtr dom, const std::string& uuid) {
  if (auto it = devices_.find(uuid); it != devices_.end()) return &it->second;
  char* xml = virDomainGetXMLDesc(dom, 0);
  if (xml == nullptr) {
    virResetLastError();
    return nullptr;
  }
  DomainDevices d = parseDomainDevices(xml);
  std::free(xml);
  return &devices_.emplace(uuid, std::move(d)).first->second;
}

}  // namespace kvmd::stats
