#include "kvm-daemon/host/metrics.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "kvm-daemon/host/probes.h"

namespace kvmd {
namespace {

// Logs "⚠️  Warning: Could not get <what>: <error>" when the probe failed.
template <class T>
void warnIfFailed(const Result<T>& r, std::string_view what) {
  if (r) return;
  logLine(marked(kMarkWarn,
                 "Warning: Could not get " + std::string(what) + ": " + r.error().message()));
}

// Stores a probe's value (its zero value when it failed), then its warning.
template <class T, class V>
void take(T& field, Result<V> r, std::string_view what) {
  field = r ? std::move(*r) : T{};
  warnIfFailed(r, what);
}

}  // namespace

SystemMetrics collectMetrics(CommandRunner& runner, std::string hostname) {
  SystemMetrics m;
  // The moment the snapshot began: the probes take a tenth of a second at least.
  m.timestamp =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  m.hostname = std::move(hostname);

  // One probe after another, each value stored before its warning is logged;
  // a failure only leaves its field at zero.
  take(m.cpuCores, getCPUCores(runner), "CPU cores");
  take(m.cpuModel, getCPUModel(runner), "CPU model");
  take(m.totalMemory, getTotalMemory(runner), "total memory");
  take(m.totalDisk, getTotalDisk(runner), "total disk");
  take(m.cpuUsage, getCPUUsage(runner), "CPU usage");
  take(m.memoryUsage, getMemoryUsage(runner), "memory usage");
  take(m.diskUsage, getDiskUsage(runner), "disk usage");

  auto network = getNetworkStats(runner);
  NetworkStats net = network.value_or(NetworkStats{});
  m.networkRX = net.rx;
  m.networkTX = net.tx;
  warnIfFailed(network, "network stats");

  take(m.loadAverage, getLoadAverage(runner), "load average");
  take(m.uptime, getUptime(runner), "uptime");
  return m;
}

}  // namespace kvmd
