#include "kvm-daemon/virsh/virsh_answers.h"

#include <utility>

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
  fail(index, Error("not asked: " + std::to_string(trouble_.failedBatches) +
                        " virsh batches failed this cycle, the last with: " + trouble_.lastError));
}

}  // namespace kvmd
