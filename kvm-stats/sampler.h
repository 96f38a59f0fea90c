// Sampling every domain's counters through one read-only libvirt connection:
// one bulk statistics call per sample, and per-domain calls only for what the
// connected driver's bulk call does not give (libvirt's test driver gives
// little more than the state). MAIN THREAD only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include "common/error.h"
#include "kvm-stats/figures.h"
#include "kvm-stats/stats_record.h"

namespace kvmd::stats {

// libvirt's message for its last error on this thread, on one line.
[[nodiscard]] std::string lastLibvirtError();

class Sampler {
 public:
  using MonotonicTime = std::function<std::chrono::nanoseconds()>;

  // conn stays owned by the caller and must outlive the sampler.
  Sampler(virConnectPtr conn, MonotonicTime monotonic);

  // One sample of all domains in libvirt's listing order. A first sample
  // reads only what rates are made of (state, CPU time, interface counters);
  // a full one adds memory, vCPUs and disk sizes. Fails only when the host's
  // domains cannot be listed at all.
  [[nodiscard]] Result<std::vector<DomainSample>> take(bool full);

 private:
  void fillMissing(virDomainPtr dom, const RecordGroups& groups, bool full, DomainSample& s);
  // The figures of virDomainGetInfo the records lacked; false (with the
  // sample's error) when the domain went away or libvirt refuses it.
  bool fillFromInfo(virDomainPtr dom, const RecordGroups& groups, bool full, DomainSample& s);
  const DomainDevices* devicesOf(virDomainPtr dom, const std::string& uuid);
  [[nodiscard]] Result<std::vector<DomainSample>> takeOneByOne(bool full);

  virConnectPtr conn_;
  MonotonicTime monotonic_;
  bool noWait_ = true;
  // Read once per domain: the devices do not change between two samples
  // often enough to pay for a second XML description.
  std::unordered_map<std::string, DomainDevices> devices_;
};

}  // namespace kvmd::stats
