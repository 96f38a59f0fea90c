/*
 * Builds a heartbeat record in sequence: the host is probed first, then the slot and the clock are
 * read, so neither reading predates the probes.
 */
#include "kvm-daemon/main/heartbeat_payload.h"

#include <chrono>
#include <utility>

#include "common/version.h"
#include "kvm-daemon/host/metrics.h"

namespace kvmd {

HeartbeatPayload buildPayload(uint64_t seq, const PayloadSources& sources) {
  // Looked up once for both the probes and the payload, so it can be moved from only after
  // collectMetrics.
  std::string hostname = sources.hostname();
  HeartbeatPayload payload;
  payload.metrics = collectMetrics(sources.runner, hostname);
  // Whatever the slot holds once the probes are done.
  attachInventory(payload.metrics, sources.slot.get());
  payload.timestamp =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  payload.hostname = std::move(hostname);
  payload.version = std::string(kVersion);
  payload.heartbeatSeq = seq;
  return payload;
}

}  // namespace kvmd
