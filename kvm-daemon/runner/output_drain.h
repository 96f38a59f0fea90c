// Reading a child's standard output until its program ends: into a run's
// bounded buffer, or piece by piece into a streamed run's reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kvm-daemon/runner/child_process.h"
#include "kvm-daemon/runner/command.h"
#include "kvm-daemon/runner/deadline.h"

namespace kvmd {

// A run's standard output. It holds at most one byte past the limit, which is
// how an output beyond the limit is told. A short output is one string; past
// the first read a long one is kept in pieces of one read each and joined once
// at the end, so no doubling copy ever holds an old and a new buffer at once:
// an endless output costs the daemon the limit, not what the program printed.
class OutputBuffer {
 public:
  static constexpr size_t kPiece = 65536;

  explicit OutputBuffer(size_t limit)
      : limit_(limit), most_(limit == std::numeric_limits<size_t>::max() ? limit : limit + 1) {}

  bool exceeded() const { return size_ > limit_; }
  // How much more may be read in one go, at most one piece.
  size_t room() const { return std::min(kPiece, most_ - size_); }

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

  std::string take() {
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

// Where drained output goes: a run's buffer, or a streamed run's reader.
class Intake {
 public:
  virtual ~Intake() = default;
  // How much may be handed over in one go.
  virtual size_t room() const = 0;
  virtual StreamStep take(std::string_view piece) = 0;
};

class BufferIntake final : public Intake {
 public:
  explicit BufferIntake(OutputBuffer& out) : out_(out) {}
  size_t room() const override { return out_.room(); }
  StreamStep take(std::string_view piece) override {
    out_.append(piece.data(), piece.size());
    return out_.exceeded() ? StreamStep::stop : StreamStep::more;
  }

 private:
  OutputBuffer& out_;
};

class SinkIntake final : public Intake {
 public:
  explicit SinkIntake(OutputSink& sink) : sink_(sink) {}
  size_t room() const override { return OutputBuffer::kPiece; }
  StreamStep take(std::string_view piece) override { return sink_.take(piece); }

 private:
  OutputSink& sink_;
};

// Takes a reader's word on a piece of output: progress renews the deadline;
// true when the reader wants no more.
inline bool stopsReading(StreamStep step, Deadline& deadline) {
  if (step == StreamStep::progress) deadline.renew();
  return step == StreamStep::stop;
}

// How reading the output ended.
struct Drained {
  bool exited = false;    // the program has ended
  bool outOpen = true;    // the pipe may still hold or receive output
  bool timedOut = false;  // the deadline passed first
  bool stopped = false;   // the intake wanted no more
};

// Reads the output until the program ends, the intake wants no more or the
// deadline passes, whichever comes first. `pidfd` tells when the program ends.
[[nodiscard]] Result<Drained> drainOutput(int outFd, int pidfd, Deadline& deadline, Intake& intake);

// The program has ended but something it started still holds the pipe. What
// is in the pipe now is the program's last word; nothing more is waited for.
// A bounded run's group is the run's own, so whatever holds the pipe in it
// goes with the run (and cannot add to the pipe while it is read), before the
// leader is reaped and its number, the group's, could be reused.
void takeLastWord(Child& child, bool bounded, int outFd, Intake& intake, Drained& d);

}  // namespace kvmd
