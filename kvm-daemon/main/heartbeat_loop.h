// The heartbeat loop: the MAIN THREAD after start-up, for the life of the
// process. One heartbeat at once, then one per tick, numbered, with
// consecutive failures counted in the log. At most one request is in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "kvm-daemon/kvm/inventory_slot.h"
#include "kvm-daemon/main/config.h"
#include "kvm-daemon/main/heartbeat_payload.h"
#include "kvm-daemon/records/records.h"
#include "kvm-daemon/wire/http_client.h"

namespace kvmd {

inline constexpr int64_t kMaxConsecutiveFailures = 3;

// What the heartbeat loop takes from the rest of the daemon.
struct HeartbeatDeps {
  HttpClient& client;  // the one client of the process
  PayloadSources sources;
};

// PanelURL less one trailing "/", then "/api/v1/daemon/heartbeat".
[[nodiscard]] std::string heartbeatURL(std::string_view panelURL);

// The request headers of one heartbeat, in the order they are sent.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> heartbeatHeaders(
    std::string_view reportingKey, uint64_t seq);

// Takes a fresh host snapshot, POSTs it to the panel with the bearer key and
// succeeds on status 200 only. Errors: "failed to marshal payload: ...",
// "failed to create request: ...", "failed to send request: ...",
// "server returned status 500".
[[nodiscard]] Status sendHeartbeat(const Config& config, uint64_t seq, const HeartbeatDeps& deps);

// The loop's numbering and failure counting, apart from the clock and the request.
class HeartbeatCounter {
 public:
  using Send = std::function<Status(uint64_t seq)>;
  explicit HeartbeatCounter(Send send) : send_(std::move(send)) {}

  // Heartbeat 1.
  void sendInitial();
  // The next number, after a tick.
  void sendNext();

 private:
  Send send_;
  uint64_t heartbeatSeq_ = 0;
  int64_t consecutiveFailures_ = 0;
};

// An inventory not replaced for longer than this is reported as stale.
inline constexpr std::chrono::minutes kStaleInventoryAge{5};

// Watches, heartbeat by heartbeat, how long the slot's inventory has gone
// unreplaced. A stuck collector leaves every heartbeat carrying the same old
// inventory, which the panel cannot tell from a fresh one: the log says so,
// once when the age passes kStaleInventoryAge and once when a new inventory
// is stored again.
class InventoryWatch {
 public:
  void check(const InventorySlot::Stamp& stamp, std::chrono::steady_clock::time_point now);

 private:
  std::optional<InventorySlot::Stamp> stale_;  // the stamp last warned about
};

// Creates the ticker, sends the initial heartbeat, then one per tick. Never returns.
[[noreturn]] void runHeartbeatLoop(Config config, const HeartbeatDeps& deps);

}  // namespace kvmd
