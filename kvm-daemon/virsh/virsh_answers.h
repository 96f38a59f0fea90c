// The answers of one round of calls, handed over each as a run of its own
// would give it, whether it came from an argument batch, a kept session or a
// run of its own. Shared by the batches and the session. COLLECTOR THREAD
// only.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "common/error.h"
#include "kvm-daemon/runner/command_runner.h"
#include "kvm-daemon/virsh/virsh_call.h"
#include "kvm-daemon/virsh/virsh_command.h"
#include "kvm-daemon/virsh/virsh_sections.h"

namespace kvmd {

class VirshAnswers {
 public:
  // Each answer goes to `answer`; `wanted` (when set) is asked before a run of
  // its own; the batches that fail are counted in `trouble`, across the
  // rounds of a cycle. The runner, the settings and the trouble outlive this
  // object.
  VirshAnswers(CommandRunner& runner, const VirshCallSettings& settings, VirshAnswer answer,
               VirshWanted wanted, BatchTrouble& trouble)
      : runner_(runner),
        settings_(settings),
        answer_(std::move(answer)),
        wanted_(std::move(wanted)),
        trouble_(trouble) {}

  // A run of its own, when the call is still wanted and the cycle has not
  // stalled. One that our time limit ended stalls the cycle (BatchTrouble)
  // and answers nothing.
  void runAlone(size_t index, const VirshCall& call);

  // A call's sections, answered as its own run would be: asked again in a run
  // of its own (when still wanted) unless answered or failed.
  void takeSections(size_t index, const VirshCall& call, SectionAnswer a);

  // The call fails with `err`, as its own run would have.
  void fail(size_t index, Error err) { answer_(index, std::unexpected(std::move(err))); }

  void batchFailed(std::string why) {
    ++trouble_.failedBatches;
    trouble_.lastError = std::move(why);
  }
  // True once the cycle's allowance of failed batches is spent, or a run of
  // its own stalled the cycle: nothing more is asked.
  [[nodiscard]] bool givingUp() const {
    return trouble_.failedBatches > kMaxFailedBatches || trouble_.stalled.has_value();
  }
  // Whether the call is still worth a run of its own (see VirshWanted).
  [[nodiscard]] bool wanted(size_t index) const { return !wanted_ || wanted_(index); }
  // A call given up without being asked, when it is still wanted: counted,
  // and left without an answer.
  void giveUp(size_t index);
  // Virsh refused the marker commands: told once a cycle, and from then on
  // no batch is started (the calls run on their own).
  void noteMarkersRefused();
  [[nodiscard]] bool markersRefused() const { return trouble_.markersRefused; }

  [[nodiscard]] CommandRunner& runner() { return runner_; }
  [[nodiscard]] const VirshCallSettings& settings() const { return settings_; }

 private:
  CommandRunner& runner_;
  const VirshCallSettings& settings_;
  VirshAnswer answer_;
  VirshWanted wanted_;
  BatchTrouble& trouble_;
};

}  // namespace kvmd
