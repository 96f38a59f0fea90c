#include "kvm-daemon/main/heartbeat_loop.h"

#include <chrono>

#include "common/go_format.h"
#include "common/log.h"
#include "common/version.h"
#include "kvm-daemon/main/ticker.h"
#include "kvm-daemon/records/records.h"
#include "kvm-daemon/wire/payload_body.h"

namespace kvmd {

std::string heartbeatURL(std::string_view panelURL) {
  if (panelURL.ends_with('/')) panelURL.remove_suffix(1);
  return std::string(panelURL) + "/api/v1/daemon/heartbeat";
}

std::vector<std::pair<std::string, std::string>> heartbeatHeaders(std::string_view reportingKey,
                                                                  uint64_t seq) {
  return {
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer " + std::string(reportingKey)},
      {"User-Agent", "Quarno-KVM-Daemon/" + std::string(kVersion)},
      {"X-Daemon-Version", std::string(kVersion)},
      {"X-Heartbeat-Seq", std::to_string(seq)},
  };
}

Status sendHeartbeat(const Config& config, uint64_t seq, const HeartbeatDeps& deps) {
  auto body = PayloadBody::create(buildPayload(seq, deps.sources));
  if (!body)
    return std::unexpected(wrapError("failed to marshal payload", std::move(body.error())));

  auto request = deps.client.newPost(heartbeatURL(config.panelURL), std::move(*body));
  if (!request) {
    return std::unexpected(wrapError("failed to create request", std::move(request.error())));
  }
  request->headers = heartbeatHeaders(config.reportingKey, seq);

  auto status = deps.client.send(*request);
  if (!status)
    return std::unexpected(wrapError("failed to send request", std::move(status.error())));
  if (*status != 200)
    return std::unexpected(Error("server returned status " + std::to_string(*status)));
  return {};
}

void HeartbeatCounter::sendInitial() {
  heartbeatSeq_ = 1;
  Status s = send_(heartbeatSeq_);
  if (!s) {
    logLine(marked(kMarkWarn, "Initial heartbeat failed: ") + s.error().message());
    consecutiveFailures_ = 1;
  } else {
    logLine(marked(kMarkOk, "Initial heartbeat sent successfully"));
    consecutiveFailures_ = 0;
  }
}

void HeartbeatCounter::sendNext() {
  // Every request carries a number of its own; a failed one is never resent.
  ++heartbeatSeq_;
  Status s = send_(heartbeatSeq_);
  if (!s) {
    ++consecutiveFailures_;
    logLine(marked(kMarkFail, "Heartbeat #") + std::to_string(heartbeatSeq_) + " failed (" +
            std::to_string(consecutiveFailures_) + "/" + std::to_string(kMaxConsecutiveFailures) +
            "): " + s.error().message());
    if (consecutiveFailures_ >= kMaxConsecutiveFailures) {
      logLine(marked(kMarkWarn, "Multiple consecutive failures - panel may be unreachable"));
    }
    return;
  }
  if (consecutiveFailures_ > 0) {
    logLine(marked(kMarkOk, "Heartbeat #") + std::to_string(heartbeatSeq_) +
            " sent successfully (recovered after " + std::to_string(consecutiveFailures_) +
            " failures)");
  }
  consecutiveFailures_ = 0;
}

void InventoryWatch::check(const InventorySlot::Stamp& stamp,
                           std::chrono::steady_clock::time_point now) {
  using std::chrono::seconds;
  const auto shown = [](auto d) { return formatDuration(std::chrono::duration_cast<seconds>(d)); };
  if (stale_ && stamp.storedAt != stale_->storedAt) {
    const std::string after = shown(stamp.storedAt - stale_->storedAt);
    logLine(marked(kMarkOk, stale_->stored ? "KVM inventory updated again after " + after
                                           : "KVM inventory stored for the first time, " + after +
                                                 " after start-up"));
    stale_.reset();
  }
  if (stale_ || now - stamp.storedAt <= kStaleInventoryAge) return;
  const std::string age = shown(now - stamp.storedAt);
  logLine(marked(kMarkWarn, stamp.stored ? "KVM inventory is stale: last stored " + age +
                                               " ago; heartbeats carry it unchanged"
                                         : "KVM inventory is stale: none stored since start-up " +
                                               age + " ago; heartbeats carry no inventory"));
  stale_ = stamp;
}

void runHeartbeatLoop(Config config, const HeartbeatDeps& deps) {
  Ticker ticker(config.heartbeatInterval);
  HeartbeatCounter counter([&](uint64_t seq) { return sendHeartbeat(config, seq, deps); });
  InventoryWatch watch;
  counter.sendInitial();
  for (;;) {
    ticker.wait();
    // Before the heartbeat that carries the stale inventory.
    watch.check(deps.sources.slot.stamp(), std::chrono::steady_clock::now());
    counter.sendNext();
  }
}

}  // namespace kvmd
