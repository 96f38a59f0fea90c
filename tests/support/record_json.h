// A heartbeat's "kvm_details" read back into the records the collector built,
// so that what two runs of the built programs sent can be compared as two
// in-process cycles are (tests/support/cycle_equivalence.h).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "kvm-daemon/records/records.h"

namespace kvmd::test {

inline KVMInstance recordFromJSON(const nlohmann::json& vm) {
  KVMInstance r;
  r.name = vm.at("name");
  r.uuid = vm.at("uuid");
  r.state = vm.at("state");
  r.cpuTime = vm.at("cpu_time");
  r.cpuUsage = vm.at("cpu_usage");
  r.memory = vm.at("memory_kb");
  r.maxMemory = vm.at("max_memory_kb");
  r.memoryUsage = vm.at("memory_usage");
  r.vcpus = vm.at("vcpus");
  r.diskUsage = vm.at("disk_usage");
  r.diskRead = vm.at("disk_read_bytes");
  r.diskWrite = vm.at("disk_write_bytes");
  r.netRXMbps = vm.at("net_rx_mbps");
  r.netTXMbps = vm.at("net_tx_mbps");
  r.netRX = vm.at("net_rx_bytes");
  r.netTX = vm.at("net_tx_bytes");
  r.libvirtXML = vm.value("libvirt_xml", "");
  return r;
}

// Every record of a "kvm_details" array, in order; empty for null.
inline std::vector<KVMInstance> recordsFromJSON(const nlohmann::json& details) {
  std::vector<KVMInstance> out;
  if (details.is_array()) {
    for (const auto& vm : details) out.push_back(recordFromJSON(vm));
  }
  return out;
}

}  // namespace kvmd::test
