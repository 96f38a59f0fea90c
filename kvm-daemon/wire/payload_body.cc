#include "kvm-daemon/wire/payload_body.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kvmd {

PayloadBody::PayloadBody(HeartbeatPayload payload)
    : payload_(std::move(payload)), pieces_(payload_) {}

Result<std::unique_ptr<PayloadBody>> PayloadBody::create(HeartbeatPayload payload) {
  std::unique_ptr<PayloadBody> body(new PayloadBody(std::move(payload)));
  for (size_t i = 0; i < body->pieces_.count(); ++i) {
    if (Status s = body->pieces_.write(i, body->piece_); !s) {
      return std::unexpected(std::move(s.error()));
    }
    body->size_ += body->piece_.size();
  }
  body->rewind();
  return body;
}

std::optional<size_t> PayloadBody::read(char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (pieceSent_ == piece_.size()) {
      if (next_ == pieces_.count()) break;
      // The same payload encodes to the same bytes every time; a failure here
      // would mean the declared length is wrong, so the request is given up.
      if (!pieces_.write(next_++, piece_)) return std::nullopt;
      pieceSent_ = 0;
      continue;
    }
    const size_t take = std::min(n - done, piece_.size() - pieceSent_);
    std::memcpy(out + done, piece_.data() + pieceSent_, take);
    pieceSent_ += take;
    done += take;
  }
  sent_ += done;
  if (sent_ > size_ || (done == 0 && sent_ != size_)) return std::nullopt;
  return done;
}

void PayloadBody::rewind() {
  next_ = 0;
  piece_.clear();
  pieceSent_ = 0;
  sent_ = 0;
}

}  // namespace kvmd
