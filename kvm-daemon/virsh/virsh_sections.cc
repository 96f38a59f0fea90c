#include "kvm-daemon/virsh/virsh_sections.h"

#include <algorithm>
#include <utility>

namespace kvmd {
namespace {

// What an interactive virsh prints unasked on standard error when libvirt's
// daemon goes away under it, and for each command while it stays away.
constexpr std::string_view kLostConnection[] = {
    "error: Disconnected from ",
    "error: Failed to reconnect to the hypervisor",
};

// An error line longer than this is no marker line: only its tail is kept.
constexpr size_t kLongestErrorLine = 4096;

// What virsh prints when its echo has no --err: it refuses an option a
// command does not have, and reads the whole argument or input line before
// running any of it.
constexpr std::string_view kMarkersRefused = "error: command 'echo' doesn't support option --err";

// The option words the daemon itself puts into a call (the listing's, and
// the disk listing's "--details"); anything else starting with "-" came from
// outside.
bool ownOption(const VirshCall& call, size_t i) {
  if (call[0] == "list") return call[i] == "--all" || call[i] == "--uuid" || call[i] == "--name";
  if (call[0] == "domstats") {
    return call[i] == "--raw" || call[i] == "--block" || call[i] == "--interface" ||
           call[i] == "--list-running";
  }
  return call[0] == "domblklist" && i == 2 && call[i] == "--details";
}

// Words virsh's parser reads as they stand, with no quotes: a UUID, a device
// name such as "vda" or "vnet0".
bool plainWord(std::string_view arg) {
  for (unsigned char c : arg) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-' && c != '_' && c != '.' && c != ':' && c != '/') return false;
  }
  return true;
}

bool batchable(std::string_view arg) {
  if (arg.empty() || arg.front() == '-') return false;
  for (unsigned char c : arg) {
    if (c == '\'' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

SectionReader::SectionReader(SectionLayout layout, Done done)
    : layout_(std::move(layout)), done_(std::move(done)), buf_("\n") {
  if (layout_.count == 0) outNext_ = 1;
  errOpened_ = !layout_.session;
}

std::string SectionReader::token(size_t k) const {
  return "\n" + layout_.framing.outputLine(k) + "\n";
}

bool SectionReader::opensLine(size_t k) const {
  return std::binary_search(layout_.lineStarts.begin(), layout_.lineStarts.end(), k);
}

StreamStep SectionReader::take(std::string_view piece) {
  const size_t handedBefore = handed_;
  if (!broken_.empty()) return step(handedBefore);
  if (outNext_ > layout_.count) {
    // After the last marker only the next prompt may come.
    framed_ += piece.size();
    if (layout_.session && framed_ > layout_.frameAllowance) broken_ = "printed outside a section";
    return step(handedBefore);
  }
  searchedTo_ = buf_.size();
  buf_.append(piece);
  while (outNext_ <= layout_.count && broken_.empty()) {
    const std::string needle = token(outNext_);
    const size_t from = searchedTo_ >= needle.size() ? searchedTo_ - needle.size() + 1 : 0;
    const size_t at = buf_.find(needle, from);
    if (at == std::string::npos) {
      searchedTo_ = buf_.size();
      // Keep only what may still begin the marker line.
      const size_t keep = needle.size() - 1;
      if (buf_.size() <= keep) break;
      if (wantOpen_) {
        framed_ += buf_.size() - keep;
        buf_.erase(0, buf_.size() - keep);
        searchedTo_ = buf_.size();
        if (framed_ > layout_.frameAllowance) broken_ = "printed outside a section";
      } else if (oversized_ || buf_.size() > layout_.outputLimit + needle.size()) {
        oversized_ = true;
        buf_.erase(0, buf_.size() - keep);
        searchedTo_ = buf_.size();
      }
      break;
    }
    if (wantOpen_) {
      framed_ += at;
      if (framed_ > layout_.frameAllowance) {
        broken_ = "printed outside a section";
        break;
      }
      wantOpen_ = false;
      framed_ = 0;
    } else {
      // The section: from the line after the last marker to this one's line
      // break, which the section's last line ends with.
      // (Its own run's output is all but the last line break.)
      std::optional<std::string> section;
      if (!oversized_ && at <= layout_.outputLimit + 1) section = buf_.substr(1, at);
      outDone_.push_back(std::move(section));
      oversized_ = false;
      // After a new input line's frame the same marker opens the next call.
      wantOpen_ = outNext_ < layout_.count && opensLine(outNext_);
    }
    // The marker's own line break starts what follows.
    buf_.erase(0, at + needle.size() - 1);
    searchedTo_ = 0;
    if (!wantOpen_) ++outNext_;
  }
  if (outNext_ > layout_.count) {
    framed_ = buf_.size() - 1;
    buf_.clear();
    if (layout_.session && framed_ > layout_.frameAllowance) broken_ = "printed outside a section";
  }
  handOver();
  return step(handedBefore);
}

StreamStep SectionReader::takeError(std::string_view piece) {
  const size_t handedBefore = handed_;
  while (!piece.empty() && broken_.empty()) {
    const size_t nl = piece.find('\n');
    errLine_.append(piece.substr(0, nl));
    if (nl == std::string_view::npos) {
      if (errLine_.size() > kLongestErrorLine) {
        errDirtyNow_ = true;
        errLine_.erase(0, errLine_.size() - kLongestErrorLine / 2);
      }
      break;
    }
    piece.remove_prefix(nl + 1);
    closeErrorLine(errLine_);
    errLine_.clear();
  }
  handOver();
  return step(handedBefore);
}

void SectionReader::closeErrorLine(std::string_view line) {
  // Only before any marker came: after one, the line is a call's.
  if (line == kMarkersRefused && handed_ == 0 && outNext_ == 0 && errClosed_ == 0) {
    markersRefused_ = true;
    broken_ = "refused the marker commands";
    return;
  }
  if (!errOpened_) {
    if (line == layout_.framing.exchangeErrorLine()) {
      errOpened_ = true;
      return;
    }
    broken_ = "printed on standard error while not asked";
  }
  if (layout_.session && errClosed_ == layout_.count) {
    // Every section is closed: nothing was asked.
    broken_ = "printed on standard error while not asked";
    return;
  }
  if (errOpened_ && errClosed_ < layout_.count && line == layout_.framing.errorLine(errClosed_)) {
    errDirty_.push_back(errDirtyNow_);
    errDirtyNow_ = false;
    ++errClosed_;
    return;
  }
  errDirtyNow_ = true;
  if (!layout_.session) return;
  for (std::string_view lost : kLostConnection) {
    if (line.starts_with(lost)) broken_ = "lost its connection";
  }
}

void SectionReader::handOver() {
  while (broken_.empty() && !outDone_.empty() && !errDirty_.empty()) {
    std::optional<std::string> out = std::move(outDone_.front());
    const bool dirty = errDirty_.front();
    outDone_.pop_front();
    errDirty_.pop_front();
    SectionAnswer a;
    if (!out) {
      a.kind = SectionAnswer::Kind::kFailed;
      a.error = outputLimitError(layout_.outputLimit);
    } else if (!dirty && out->ends_with('\n')) {
      // Less the empty line of `echo --err`; what is left is what a run of
      // its own prints, unless that is nothing or virsh's empty line alone.
      out->pop_back();
      if (!out->empty() && *out != "\n") {
        a.kind = SectionAnswer::Kind::kAnswered;
        a.out = std::move(*out);
      }
    }
    const size_t index = layout_.first + handed_;
    ++handed_;
    done_(index, std::move(a));
  }
}

StreamStep SectionReader::step(size_t handedBefore) {
  if (!broken_.empty()) return StreamStep::stop;
  if (layout_.session && handed_ == layout_.count) return StreamStep::stop;
  return handed_ > handedBefore ? StreamStep::progress : StreamStep::more;
}

std::string batchCommand(const VirshCall& call) {
  if (call.empty()) return {};
  std::string out = call.front();
  for (size_t i = 1; i < call.size(); ++i) {
    if (!batchable(call[i]) && !ownOption(call, i)) return {};
    out += ' ';
    if (plainWord(call[i])) {
      out += call[i];
      continue;
    }
    out += '\'';
    out += call[i];
    out += '\'';
  }
  return out;
}

}  // namespace kvmd
