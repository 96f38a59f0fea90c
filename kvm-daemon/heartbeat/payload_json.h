// The heartbeat document as the panel reads it: compact JSON, keys in record
// order, shortest round-trip floats, RFC 3339 UTC timestamps, HTML-safe text.
#pragma once

#include <string>

#include "kvm-daemon/common/error.h"
#include "kvm-daemon/heartbeat/records.h"

namespace kvmd {

// Fails only for a float that is not a number or infinite.
[[nodiscard]] Result<std::string> encodePayload(const HeartbeatPayload& payload);

}  // namespace kvmd
