// Many virsh commands answered by one process, read apart by markers on both
// of its outputs: an argument batch, or an exchange with a kept session.
// COLLECTOR THREAD only (a batch read ahead reads on a thread of its own).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kvm-daemon/runner/command.h"
#include "kvm-daemon/virsh/virsh_call.h"
#include "kvm-daemon/virsh/virsh_framing.h"

namespace kvmd {

// How the calls of one batch or exchange come back, written and read as
// virsh_framing.h describes.
struct SectionLayout {
  VirshFraming framing;
  // The calls [first, first + count).
  size_t first = 0;
  size_t count = 0;
  // The calls (counted from `first`) whose opening marker follows a new input
  // line of an interactive virsh, in rising order: before it virsh prints its
  // prompt and the line echoed back (how, depends on the terminal type), which
  // is no call's and is passed over, up to `frameAllowance` bytes. A batch
  // has none: its output starts with the first marker.
  std::vector<size_t> lineStarts{};
  size_t frameAllowance = 0;
  // The most one call's output may hold.
  size_t outputLimit = kDefaultOutputLimit;
  // True for a session: a lost connection ends the reading, and so does the
  // last call answered (a batch's program ends by itself). Its standard error
  // opens with the framing's exchangeErrorLine(): whatever comes before came
  // unasked, while it waited between exchanges.
  bool session = false;
};

// What a call's sections came to. virsh gives no status per command: a call
// is answered only when its standard error section is empty and its output is
// not (a failed command prints its error and at most an empty line, even one
// that printed its first lines before it failed). Any other call is asked
// again in a run of its own, for the real output or error; one whose output
// passes the limit fails as its own run would.
struct SectionAnswer {
  enum class Kind { kAnswered, kAskAgain, kFailed };
  Kind kind = Kind::kAskAgain;
  std::string out;             // answered: what its own run prints
  std::optional<Error> error;  // failed: its own run's error
};

// Reads both outputs of one batch or exchange as they stream and hands each
// call's answer over, in call order, as soon as both of its sections are in.
// Holds the section being read, and sections already read on one output
// while the other catches up.
class SectionReader final : public OutputSink {
 public:
  using Done = std::function<void(size_t index, SectionAnswer answer)>;

  SectionReader(SectionLayout layout, Done done);

  StreamStep take(std::string_view piece) override;
  bool readsErrors() const override { return true; }
  StreamStep takeError(std::string_view piece) override;

  // The first call not handed over (first + count when all are).
  size_t unanswered() const { return layout_.first + handed_; }
  size_t first() const { return layout_.first; }
  size_t end() const { return layout_.first + layout_.count; }
  // Why the reading was given up: output outside a section, a lost
  // connection; empty while neither came.
  const std::string& broken() const { return broken_; }
  // True when virsh refused the marker commands themselves, before running
  // anything (its echo took no --err): then no batch or session line of the
  // daemon's can be read, and broken() says so.
  bool markersRefused() const { return markersRefused_; }

 private:
  std::string token(size_t k) const;
  bool opensLine(size_t k) const;
  StreamStep step(size_t handedBefore);
  void handOver();
  void closeErrorLine(std::string_view line);

  SectionLayout layout_;
  Done done_;
  size_t handed_ = 0;
  std::string broken_;
  bool markersRefused_ = false;

  // Standard output: the marker looked for next, and whether it opens its
  // call's section after a frame (wantOpen) or closes the call before it.
  size_t outNext_ = 0;
  bool wantOpen_ = true;
  size_t framed_ = 0;       // frame bytes passed over before the marker
  bool oversized_ = false;  // the current section passed the limit
  size_t searchedTo_ = 0;   // buf_ before this holds no whole marker line
  std::string buf_;
  std::deque<std::optional<std::string>> outDone_;  // closed, not handed over

  // Standard error: sections closed, whether each held anything, the current
  // section's state and its unfinished line.
  size_t errClosed_ = 0;
  bool errOpened_ = false;
  std::deque<bool> errDirty_;  // closed, not handed over
  bool errDirtyNow_ = false;
  std::string errLine_;
};

// The call as one command of a batch or an input line, each argument bare
// when virsh's own parser takes it as it stands (a UUID, "vda") and
// single-quoted otherwise; empty when an argument cannot go in as it would go
// into a run of its own: a quote, a line break or another control character,
// or a leading "-" that virsh would read as an option (a misread option ends a
// whole batch unanswered), except the daemon's own ("--details", the listing's, the bulk
// counters').
[[nodiscard]] std::string batchCommand(const VirshCall& call);

}  // namespace kvmd
