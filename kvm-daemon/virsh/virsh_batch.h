// Many virsh subcommands as one argument to one virsh process (virsh's batch
// mode). COLLECTOR THREAD; a batch read ahead of its turn is read on a thread
// of its own, but every answer is handed over on the caller's.
#pragma once

#include <cstddef>
#include <vector>

#include "kvm-daemon/virsh/virsh_answers.h"
#include "kvm-daemon/virsh/virsh_call.h"

namespace kvmd {

// Runs calls [first, end) as program "virsh" through as few processes as
// their arguments allow (a call that cannot be quoted safely runs on its
// own), the calls spread evenly over them, and hands each answer over in call
// order through `answers`. Why: a virsh run costs a process and a fresh
// libvirt connection, and a host runs hundreds of domains.
//
// A batch that dies is ended with its process group and whatever it did not
// answer is asked in fresh batches (BatchTrouble); the call a batch was stuck
// on past the time limit is asked again in a run of its own. A call given up
// once the cycle's allowance of failed batches is spent gets no answer.
void runVirshCalls(const std::vector<VirshCall>& calls, size_t first, VirshAnswers& answers);

}  // namespace kvmd
