#include "kvm-daemon/host/metrics.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "kvm-daemon/common/log.h"
#include "kvm-daemon/host/probes.h"

namespace kvmd {
namespace {

// Logs "⚠️  Warning: Could not get <what>: <error>" when the probe failed.
template <class T>
void warnIfFailed(const Result<T>& r, std::string_view what) {
  if (r) return;
  std::string line(kMarkWarn);
  line += "  Warning: Could not get ";
  line += what;
  line += ": ";
  line += r.error().message();
  logLine(line);
}

}  // namespace

SystemMetrics collectMetrics(CommandRunner& runner, const SnapshotSlot& slot,
                             std::string hostname) {
  SystemMetrics m;
  // The moment the snapshot began: the probes take a tenth of a second at least.
  m.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  m.hostname = std::move(hostname);

  // One probe after another, each value stored before its warning is logged;
  // a failure only leaves its field at zero.
  auto cores = getCPUCores(runner);
  m.cpuCores = cores.value_or(0);
  warnIfFailed(cores, "CPU cores");

  auto model = getCPUModel(runner);
  if (model) m.cpuModel = std::move(*model);
  warnIfFailed(model, "CPU model");

  auto totalMemory = getTotalMemory(runner);
  m.totalMemory = totalMemory.value_or(0);
  warnIfFailed(totalMemory, "total memory");

  auto totalDisk = getTotalDisk(runner);
  m.totalDisk = totalDisk.value_or(0);
  warnIfFailed(totalDisk, "total disk");

  auto cpuUsage = getCPUUsage(runner);
  m.cpuUsage = cpuUsage.value_or(0.0);
  warnIfFailed(cpuUsage, "CPU usage");

  auto memoryUsage = getMemoryUsage(runner);
  m.memoryUsage = memoryUsage.value_or(0.0);
  warnIfFailed(memoryUsage, "memory usage");

  auto diskUsage = getDiskUsage(runner);
  m.diskUsage = diskUsage.value_or(0.0);
  warnIfFailed(diskUsage, "disk usage");

  auto network = getNetworkStats(runner);
  NetworkStats net = network.value_or(NetworkStats{});
  m.networkRX = net.rx;
  m.networkTX = net.tx;
  warnIfFailed(network, "network stats");

  auto load = getLoadAverage(runner);
  m.loadAverage = load.value_or(0.0);
  warnIfFailed(load, "load average");

  auto uptime = getUptime(runner);
  m.uptime = uptime.value_or(0);
  warnIfFailed(uptime, "uptime");

  // The very list the slot holds, shared rather than copied; absent until the
  // collector has stored its first inventory.
  m.kvmDetails = slot.get();
  if (m.kvmDetails) m.kvmInstances = static_cast<int64_t>(m.kvmDetails->size());
  return m;
}

}  // namespace kvmd
