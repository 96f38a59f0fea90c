#include "kvm-daemon/runner/error_head_runner.h"

#include <utility>

#include "kvm-daemon/runner/output_buffer.h"

namespace kvmd {
namespace {

// Keeps standard output whole up to the command's limit (an OutputBuffer, as
// a run's), and the first lines of standard error; reads the rest of standard
// error and drops it, so a program that writes much there is never held up.
class OutputAndErrorHead final : public OutputSink {
 public:
  explicit OutputAndErrorHead(size_t outputLimit) : out_(outputLimit) {}

  size_t room() const override { return out_.room(); }
  StreamStep take(std::string_view piece) override { return out_.take(piece); }
  bool readsErrors() const override { return true; }
  StreamStep takeError(std::string_view piece) override {
    for (char c : piece) {
      if (lines_ == kErrorHeadLines || head_.size() == kErrorHeadBytes) break;
      head_ += c;
      if (c == '\n') ++lines_;
    }
    return StreamStep::more;
  }

  bool exceeded() const { return out_.exceeded(); }
  std::string takeOutput() { return out_.takeAll(); }
  std::string head() const {
    std::string h = head_;
    if (h.ends_with('\n')) h.pop_back();
    return h;
  }

 private:
  OutputBuffer out_;
  std::string head_;
  size_t lines_ = 0;
};

}  // namespace

Result<std::string> ErrorHeadRunner::run(const Command& cmd) {
  OutputAndErrorHead sink(cmd.outputLimit);
  Status done = inner_.stream(cmd, sink);
  if (sink.exceeded()) return std::unexpected(outputLimitError(cmd.outputLimit));
  if (!done) {
    const std::string head = sink.head();
    if (head.empty()) return std::unexpected(std::move(done.error()));
    return std::unexpected(
        Error(done.error().kind(), done.error().message() + "; standard error: " + head));
  }
  return sink.takeOutput();
}

}  // namespace kvmd
