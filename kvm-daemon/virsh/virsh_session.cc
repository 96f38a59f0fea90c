#include "kvm-daemon/virsh/virsh_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "common/log.h"
#include "kvm-daemon/virsh/virsh_framing.h"
#include "kvm-daemon/virsh/virsh_sections.h"

namespace kvmd {
namespace {

// What may come before a line's first marker: virsh's prompt and the line
// echoed back (or its tail), and once, the banner of a new session.
constexpr size_t kFrameBase = 4096;

// The virsh program as found on PATH, told apart from another put in its
// place: its path, and its file's device, inode, size and modification time.
std::string programIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path;
  return path + ":" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

bool VirshSession::markersRefused(const std::string& path) const {
  return !refusing_.empty() && refusing_ == programIdentity(path);
}

void VirshSession::noteMarkersRefused(const std::string& path) {
  refusing_ = programIdentity(path);
}

void VirshSession::beginCycle() {
  // A cycle the session answered whole ends a run of breaks.
  if (asked_ && !broken_) {
    breakStreak_ = 0;
    lastRest_ = 0;
  }
  asked_ = false;
  broken_ = false;
  resting_ = restLeft_ > 0;
  if (resting_) --restLeft_;
  if (!virsh_) return;
  ++cycles_;
  if (cycles_ >= settings_.mostCycles || virsh_->residentBytes() > settings_.mostResidentBytes) {
    virsh_.reset();
  }
}

void VirshSession::breakOff(const std::string& why) {
  virsh_.reset();
  broken_ = true;
  if (why.empty()) return;
  logLine(marked(kMarkWarn, "virsh session ended: ") + why +
          "; this cycle goes on with fresh virsh processes");
  if (++breakStreak_ < settings_.breaksBeforeRest) return;
  lastRest_ =
      lastRest_ == 0 ? settings_.restCycles : std::min(2 * lastRest_, settings_.mostRestCycles);
  restLeft_ = lastRest_;
  logLine(marked(kMarkWarn, "Warning: the virsh session failed ") + std::to_string(breakStreak_) +
          " cycles in a row; the next " + std::to_string(restLeft_) +
          " cycles ask fresh virsh processes");
}

size_t VirshSession::runCalls(const std::vector<VirshCall>& calls, VirshAnswers& answers) {
  std::vector<std::string> commands(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) commands[i] = batchCommand(calls[i]);
  size_t i = 0;
  while (i < calls.size()) {
    if (broken_ || resting_ || answers.markersRefused()) return i;
    if (commands[i].empty()) {
      answers.runAlone(i, calls[i]);
      ++i;
      continue;
    }
    size_t end = i;
    while (end < calls.size() && !commands[end].empty()) ++end;
    i = exchange(calls, commands, i, end, answers);
  }
  return i;
}

size_t VirshSession::exchange(const std::vector<VirshCall>& calls,
                              const std::vector<std::string>& commands, size_t first, size_t end,
                              VirshAnswers& answers) {
  asked_ = true;
  const std::optional<VirshFraming> framing = VirshFraming::fresh(VirshFraming::Form::kInputLine);
  if (!framing) {
    breakOff("no marker could be drawn");
    return first;
  }
  if (!virsh_) {
    auto started = runner_.converse(virshSessionCommand(settings_.timeLimit));
    if (!started) {
      breakOff("could not start: " + started.error().message());
      return first;
    }
    virsh_ = std::move(*started);
    cycles_ = 0;
    ++started_;
  }

  // Input lines of a few calls each; each ends with the marker that closes
  // its last call, and the next one opens with that marker again. The first
  // opens standard error. The sections are counted from the exchange's first
  // call.
  SectionLayout layout{.framing = *framing,
                       .first = 0,
                       .count = end - first,
                       .outputLimit = answers.settings().outputLimit,
                       .session = true};
  std::string input;
  framing->appendExchangeOpening(input);
  size_t longest = 0;
  size_t lineBegin = 0;
  for (size_t k = first; k < end; ++k) {
    const size_t rel = k - first;
    const size_t callBytes = VirshFraming::callBytes(framing->form(), rel, commands[k].size());
    const bool opens = rel == 0 || input.size() - lineBegin + callBytes > settings_.lineBytes;
    if (opens && rel > 0) {
      framing->appendOpening(input, rel);
      input += '\n';
      longest = std::max(longest, input.size() - lineBegin);
      lineBegin = input.size();
    }
    if (opens) layout.lineStarts.push_back(rel);
    framing->appendCall(input, rel, commands[k]);
  }
  framing->appendOpening(input, end - first);
  input += '\n';
  longest = std::max(longest, input.size() - lineBegin);
  layout.frameAllowance = kFrameBase + 2 * longest;

  SectionReader reader(std::move(layout), [&](size_t rel, SectionAnswer a) {
    const size_t index = first + rel;
    answers.takeSections(index, calls[index], std::move(a));
  });
  Status done = virsh_->exchange(input, reader);
  size_t next = first + reader.unanswered();
  if (reader.broken().empty() && done && next == end) return end;
  if (reader.markersRefused()) {
    // Not this session's fault: no virsh of this program reads the markers.
    answers.noteMarkersRefused();
    breakOff("");
  } else if (!reader.broken().empty()) {
    breakOff(reader.broken());
  } else if (!done) {
    breakOff(done.error().message());
  } else {
    breakOff("stopped answering");
  }
  // What it did not answer goes to fresh processes: only a run of its own may
  // fail a call. The call it was stuck on past the time limit goes straight
  // to a run of its own, which stalls the cycle if libvirt still does not
  // answer: a fresh batch would only wait as long again.
  if (!done && done.error().kind() == ErrorKind::kTimeLimit && next < end) {
    answers.runAlone(next, calls[next]);
    ++next;
  }
  return next;
}

}  // namespace kvmd
