// A run's standard output, held within the run's output limit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kvm-daemon/runner/command.h"

namespace kvmd {

// A run's standard output. It holds at most one byte past the limit, which is
// how an output beyond the limit is told. A short output is one string; past
// the first read a long one is kept in pieces of one read each and joined once
// at the end, so no doubling copy ever holds an old and a new buffer at once:
// an endless output costs the daemon the limit, not what the program printed.
// As a sink, it asks for no more once past the limit.
class OutputBuffer final : public OutputSink {
 public:
  static constexpr size_t kPiece = kOutputPiece;

  explicit OutputBuffer(size_t limit)
      : limit_(limit), most_(limit == std::numeric_limits<size_t>::max() ? limit : limit + 1) {}

  bool exceeded() const { return size_ > limit_; }
  // How much more may be read in one go, at most one piece.
  size_t room() const override { return std::min(kPiece, most_ - size_); }

  StreamStep take(std::string_view piece) override {
    append(piece.data(), piece.size());
    return exceeded() ? StreamStep::stop : StreamStep::more;
  }

  void append(const char* data, size_t n) {
    size_ += n;
    if (pieces_.empty() && first_.size() + n <= kPiece) {
      first_.append(data, n);
      return;
    }
    if (pieces_.empty() || pieces_.back().size() + n > kPiece) {
      pieces_.emplace_back();
      pieces_.back().reserve(kPiece);
    }
    pieces_.back().append(data, n);
  }

  // The whole output, taken out of the buffer.
  std::string takeAll() {
    if (pieces_.empty()) return std::move(first_);
    std::string all;
    all.reserve(size_);
    all += first_;
    for (std::string& p : pieces_) {
      all += p;
      std::string().swap(p);
    }
    return all;
  }

 private:
  size_t limit_;
  size_t most_;
  size_t size_ = 0;
  std::string first_;
  std::vector<std::string> pieces_;
};

}  // namespace kvmd
