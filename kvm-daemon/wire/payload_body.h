// The heartbeat document as a request body: encoded one piece (one domain) at
// a time while curl sends it, so that an inventory with megabytes of XML
// definitions never lies in memory a second time as one long text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "kvm-daemon/records/records.h"
#include "kvm-daemon/wire/http_client.h"
#include "kvm-daemon/wire/payload_json.h"

namespace kvmd {

class PayloadBody final : public RequestBody {
 public:
  // Encodes every piece once to learn the length, so a payload that cannot be
  // encoded (a NaN or an infinity) fails here, before anything is sent, with
  // encodePayload's error.
  [[nodiscard]] static Result<std::unique_ptr<PayloadBody>> create(HeartbeatPayload payload);

  uint64_t size() const override { return size_; }
  std::optional<size_t> read(char* out, size_t n) override;
  void rewind() override;

 private:
  explicit PayloadBody(HeartbeatPayload payload);

  HeartbeatPayload payload_;
  PayloadPieces pieces_;
  uint64_t size_ = 0;
  // The piece being sent, how much of it has gone, and the bytes sent so far.
  size_t next_ = 0;
  std::string piece_;
  size_t pieceSent_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace kvmd
