// The running domains' disk and network byte counters from one bulk call,
// "virsh domstats --raw --block --interface --list-running": libvirt asked
// once a cycle, where a run per device asked it once per disk and interface.
// Pure: nothing here runs, logs or fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kvm-daemon/virsh/virsh_call.h"

namespace kvmd {

// The bulk call, asking for the running domains whatever the listing said:
// given names, domstats fails whole when one of them went away meanwhile;
// this way a domain that stopped is just absent, as its devices' runs would
// have failed.
[[nodiscard]] inline VirshCall domStatsCountersCall() {
  return {"domstats", "--raw", "--block", "--interface", "--list-running"};
}

// A device as the bulk call names it (block.N.name, net.N.name) and its two
// byte counters (rd/wr.bytes, rx/tx.bytes), each absent when libvirt gave
// none (then it adds nothing, as a failed run of the device's adds nothing).
struct DeviceCounters {
  std::string name;
  std::optional<uint64_t> first;
  std::optional<uint64_t> second;
};

// A domain's record. A driver that keeps no bulk statistics of a kind (as
// libvirt's test driver keeps none of disks and interfaces) gives no count
// of its devices, and none of their counters: then they are asked per device.
struct DomainCounters {
  bool disksCounted = false;               // block.count came
  bool interfacesCounted = false;          // net.count came
  std::vector<DeviceCounters> disks;       // in libvirt's order
  std::vector<DeviceCounters> interfaces;  // in libvirt's order
};

// Each domain's record, by the name in its "Domain: 'NAME'" line. A name whose
// record comes twice, or a record that gives a field twice, is no reading at
// all (left out): a device's path is text from outside, and one holding a line
// break could otherwise pass its next lines off as counters. A name that
// holds a line break cannot be listed (the listing fails first), so the
// record lines are the names' own.
[[nodiscard]] std::unordered_map<std::string, DomainCounters> parseDomainCounters(
    std::string_view out);

// How one of virsh's tables prints a device name under the C locale (each
// byte beyond ASCII, and each control character, as \xff; a backslash as
// \x5c), when that differs from the name in other than backslashes: such a
// device was asked under a name libvirt did not know, and its counters were
// left out. Kept so: a figure on the wire does not depend on how it was
// asked.
[[nodiscard]] std::optional<std::string> tablePrintedEscaped(std::string_view name);

}  // namespace kvmd
