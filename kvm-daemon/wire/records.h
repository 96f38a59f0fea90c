// The records of the heartbeat document, in the order their keys reach the
// panel. SystemMetrics is filled by the host snapshot, KVMInstance by the KVM
// collector; the heartbeat wraps both in a HeartbeatPayload.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/wall_time.h"

namespace kvmd {

// One libvirt domain.
struct KVMInstance {
  std::string name;         // "name"
  std::string uuid;         // "uuid"; empty when not readable
  std::string state;        // "state", as virsh prints it
  uint64_t cpuTime = 0;     // "cpu_time", ns
  double cpuUsage = 0;      // "cpu_usage", percent
  uint64_t memory = 0;      // "memory_kb", KiB in use
  uint64_t maxMemory = 0;   // "max_memory_kb", KiB
  double memoryUsage = 0;   // "memory_usage", percent of maxMemory
  int64_t vcpus = 0;        // "vcpus"
  double diskUsage = 0;     // "disk_usage", percent
  uint64_t diskRead = 0;    // "disk_read_bytes"
  uint64_t diskWrite = 0;   // "disk_write_bytes"
  double netRXMbps = 0;     // "net_rx_mbps"
  double netTXMbps = 0;     // "net_tx_mbps"
  uint64_t netRX = 0;       // "net_rx_bytes"
  uint64_t netTX = 0;       // "net_tx_bytes"
  std::string libvirtXML;   // "libvirt_xml"; the key is left out when empty

  bool operator==(const KVMInstance&) const = default;
};

// A complete inventory as the collector stored it. Never modified once stored,
// so readers use it without a lock. nullptr means no inventory yet (JSON null),
// which is not the same as an empty list (JSON []).
using KVMInventory = std::shared_ptr<const std::vector<KVMInstance>>;

// One snapshot of the host.
struct SystemMetrics {
  WallTime timestamp{};      // "timestamp": when the snapshot began
  std::string hostname;      // "hostname"
  int64_t cpuCores = 0;      // "cpu_cores"
  std::string cpuModel;      // "cpu_model"
  uint64_t totalMemory = 0;  // "total_memory", MiB
  uint64_t totalDisk = 0;    // "total_disk", GiB
  double cpuUsage = 0;       // "cpu_usage", percent
  double memoryUsage = 0;    // "memory_usage", percent
  double diskUsage = 0;      // "disk_usage", percent
  uint64_t networkRX = 0;    // "network_rx_bytes"
  uint64_t networkTX = 0;    // "network_tx_bytes"
  double loadAverage = 0;    // "load_average"
  uint64_t uptime = 0;       // "uptime_seconds"
  int64_t kvmInstances = 0;  // "kvm_instances"
  KVMInventory kvmDetails;   // "kvm_details": null until an inventory is stored
};

// Puts the very list the collector stored into the host's record, shared
// rather than copied, with its count.
inline void attachInventory(SystemMetrics& m, KVMInventory inventory) {
  m.kvmInstances = inventory ? static_cast<int64_t>(inventory->size()) : 0;
  m.kvmDetails = std::move(inventory);
}

// The request body of one heartbeat.
struct HeartbeatPayload {
  WallTime timestamp{};       // "timestamp": when the payload was built
  std::string hostname;       // "hostname"
  std::string version;        // "version"
  SystemMetrics metrics;      // "metrics"
  uint64_t heartbeatSeq = 0;  // "heartbeat_seq"
};

}  // namespace kvmd
