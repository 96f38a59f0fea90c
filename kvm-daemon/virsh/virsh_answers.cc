#include "kvm-daemon/virsh/virsh_answers.h"

#include <utility>

#include "common/log.h"

namespace kvmd {

void VirshAnswers::runAlone(size_t index, const VirshCall& call) {
  if (wanted_ && !wanted_(index)) return;
  answer_(index, runner_.run(virshCommand(call, settings_.timeLimit, settings_.outputLimit)));
}

void VirshAnswers::takeSections(size_t index, const VirshCall& call, SectionAnswer a) {
  switch (a.kind) {
    case SectionAnswer::Kind::kAnswered:
      answer_(index, std::move(a.out));
      return;
    case SectionAnswer::Kind::kFailed:
      fail(index, std::move(*a.error));
      return;
    case SectionAnswer::Kind::kAskAgain:
      runAlone(index, call);
      return;
  }
}

void VirshAnswers::giveUp(size_t index) {
  if (wanted_ && !wanted_(index)) return;
  ++trouble_.unasked;
}

void VirshAnswers::markersRefused() {
  if (trouble_.markersRefused) return;
  trouble_.markersRefused = true;
  logLine(marked(kMarkWarn,
                 "virsh refuses the marker commands (its echo takes no --err): each call is asked "
                 "in a run of its own until the virsh program changes"));
}

}  // namespace kvmd
