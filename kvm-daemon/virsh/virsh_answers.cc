/*
 * Passes each call's outcome to the round's answer callback, asking again through runAlone when a
 * section gave no usable answer. The shared trouble_ links the calls: after one run hits the time
 * limit, later runAlone calls return at once.
 */
#include "kvm-daemon/virsh/virsh_answers.h"

#include <utility>

#include "common/log.h"

namespace kvmd {

void VirshAnswers::runAlone(size_t index, const VirshCall& call) {
  if (trouble_.stalled || !wanted(index)) return;
  Result<std::string> out =
      runner_.run(virshCommand(call, settings_.timeLimit, settings_.outputLimit));
  // Only a time limit stalls the cycle; any other error is handed over below as this call's own
  // answer.
  if (!out && out.error().kind() == ErrorKind::kTimeLimit) {
    std::string asked;
    // Joins the words with single spaces: {"dominfo", "vm1"} reads as 'dominfo vm1' in the
    // message.
    for (const std::string& word : call) asked += (asked.empty() ? "" : " ") + word;
    trouble_.stalled = wrapError("virsh gave no answer to '" + asked + "'", std::move(out.error()));
    return;
  }
  answer_(index, std::move(out));
}

void VirshAnswers::takeSections(size_t index, const VirshCall& call, SectionAnswer a) {
  switch (a.kind) {
    case SectionAnswer::Kind::kAnswered: answer_(index, std::move(a.out)); return;
    case SectionAnswer::Kind::kFailed: fail(index, std::move(*a.error)); return;
    case SectionAnswer::Kind::kAskAgain: runAlone(index, call); return;
  }
}

void VirshAnswers::giveUp(size_t index) {
  if (!wanted(index)) return;
  ++trouble_.unasked;
}

void VirshAnswers::noteMarkersRefused() {
  if (trouble_.markersRefused) return;
  trouble_.markersRefused = true;
  logLine(marked(kMarkWarn,
                 "virsh refuses the marker commands (its echo takes no --err): each call is asked "
                 "in a run of its own until the virsh program changes"));
}

}  // namespace kvmd
