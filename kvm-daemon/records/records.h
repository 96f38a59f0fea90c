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

// One libvirt domain. Each field's JSON key, unit and source. Where a figure
// comes from depends on the domain's path in the cycle: the statistics tool's
// entry when it has one with status OK (the "tool" path), else, for a running
// domain, libvirt's own counters read through virsh (the "libvirt" path).
struct KVMInstance {
  // "name": exactly as libvirt holds it, from "virsh dominfo" (the listing's
  // name when dominfo has no Name line).
  std::string name;
  // "uuid": from the listing; every virsh run names the domain by it.
  std::string uuid;
  // "state": "virsh domstate" as printed ("running", "paused", "shut off"...).
  std::string state;
  // "cpu_time": ns of CPU used since the domain started, "virsh dominfo".
  uint64_t cpuTime = 0;
  // "cpu_usage": percent of the domain's vCPUs: the tool's figure over its
  // interval, or on the libvirt path the CPU time between two cycles.
  double cpuUsage = 0;
  // "memory_kb": KiB in use: the tool's percentage of maxMemory, or on the
  // libvirt path the guest's own figures ("virsh dommemstat"), else the
  // balloon's "actual", else maxMemory.
  uint64_t memory = 0;
  // "max_memory_kb": KiB, "virsh dominfo".
  uint64_t maxMemory = 0;
  // "memory_usage": percent of maxMemory in use, from either path.
  double memoryUsage = 0;
  // "vcpus": "virsh dominfo".
  int64_t vcpus = 0;
  // "disk_usage": percent of the disks' capacity allocated; the tool only
  // (0 without it).
  double diskUsage = 0;
  // "disk_read_bytes" / "disk_write_bytes": bytes since the domain started,
  // summed over its disks ("virsh domblkstat"), on both paths; 0 unless
  // running.
  uint64_t diskRead = 0;
  uint64_t diskWrite = 0;
  // "net_rx_mbps" / "net_tx_mbps": Mbit/s over the tool's interval; the tool
  // only (0 on the libvirt path).
  double netRXMbps = 0;
  double netTXMbps = 0;
  // "net_rx_bytes" / "net_tx_bytes": two different figures under one key, as
  // the panel has always received them: bytes PER SECOND on the tool path (its
  // rate), but a byte COUNTER since the domain started, summed over its
  // interfaces ("virsh domifstat"), on the libvirt path.
  uint64_t netRX = 0;
  uint64_t netTX = 0;
  // "libvirt_xml": "virsh dumpxml"; the key is left out when empty (the run
  // failed or printed more than a run may).
  std::string libvirtXML;

  bool operator==(const KVMInstance&) const = default;
};

// A complete inventory as the collector stored it. Never modified once stored,
// so readers use it without a lock. nullptr means no inventory yet (JSON null),
// which is not the same as an empty list (JSON []).
using KVMInventory = std::shared_ptr<const std::vector<KVMInstance>>;

// One snapshot of the host, from the host probes ("sh" snippets over /proc and
// the usual utilities) unless said otherwise; a probe that failed leaves 0.
struct SystemMetrics {
  WallTime timestamp{};      // "timestamp": when the snapshot began
  std::string hostname;      // "hostname": the operating system's host name
  int64_t cpuCores = 0;      // "cpu_cores": nproc
  std::string cpuModel;      // "cpu_model": /proc/cpuinfo's first "model name"
  uint64_t totalMemory = 0;  // "total_memory": MiB, /proc/meminfo's MemTotal
  uint64_t totalDisk = 0;    // "total_disk": GiB, df of /
  double cpuUsage = 0;       // "cpu_usage": percent busy over a short sample of /proc/stat
  double memoryUsage = 0;    // "memory_usage": percent used, free
  double diskUsage = 0;      // "disk_usage": percent used, df of /
  uint64_t networkRX = 0;    // "network_rx_bytes": bytes since boot, main interface
  uint64_t networkTX = 0;    // "network_tx_bytes": bytes since boot, main interface
  double loadAverage = 0;    // "load_average": the 1-minute load, /proc/loadavg
  uint64_t uptime = 0;       // "uptime_seconds": /proc/uptime, whole seconds
  int64_t kvmInstances = 0;  // "kvm_instances": the stored inventory's size
  KVMInventory kvmDetails;   // "kvm_details": the collector's last complete
                             // inventory; null until one is stored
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
