// The heartbeat document as the panel reads it: compact JSON, keys in record
// order, shortest round-trip floats, RFC 3339 UTC timestamps, HTML-safe text.
#pragma once

#include <string>

#include "common/error.h"
#include "kvm-daemon/records/records.h"

namespace kvmd {

// Fails only for a float that is not a number or infinite.
[[nodiscard]] Result<std::string> encodePayload(const HeartbeatPayload& payload);

// The same document in pieces, so that it can be sent without ever being held
// whole: the part before the first domain, one piece per domain (with the
// comma that joins it to the one before), and the end. Joined in order, the
// pieces are encodePayload's text byte for byte.
class PayloadPieces {
 public:
  // The payload is read, not copied: it must outlive this.
  explicit PayloadPieces(const HeartbeatPayload& payload);

  [[nodiscard]] size_t count() const;

  // Puts piece i (below count()) in out, whose storage is reused. Fails as
  // encodePayload does, for a float in that piece.
  [[nodiscard]] Status write(size_t i, std::string& out) const;

 private:
  const HeartbeatPayload& payload_;
};

}  // namespace kvmd
