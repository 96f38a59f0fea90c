// Reading what libvirt hands over: the typed parameters of one bulk statistics
// record, and the devices named in a domain's XML (for the per-domain calls of
// drivers without the bulk groups). Pure: no connection is used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <libvirt/libvirt.h>

#include "kvm-stats/figures.h"

namespace kvmd::stats {

// Which statistics groups a record carried. A group the driver does not have
// leaves no key at all; a domain with no interface still says "net.count=0".
struct RecordGroups {
  bool state = false;    // state.state
  bool cpu = false;      // cpu.time
  bool balloon = false;  // balloon.current
  bool vcpu = false;     // vcpu.current
  bool net = false;      // net.count
  bool block = false;    // block.count
};

// Fills `s` with what the record's parameters hold and tells which groups
// were there. Unknown keys and values of an unexpected type are passed over.
RecordGroups readStatsRecord(const virTypedParameter* params, int count, DomainSample& s);

// The devices a per-domain call can be asked about.
struct DomainDevices {
  std::vector<std::string> disks;       // target names (vda)
  std::vector<std::string> interfaces;  // target names (vnet0), else the MAC address
};

// Reads the <disk> and <interface> elements of a domain's XML description.
[[nodiscard]] DomainDevices parseDomainDevices(std::string_view xml);

}  // namespace kvmd::stats
