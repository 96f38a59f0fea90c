#include "kvm-daemon/virsh/virsh_batch.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "kvm-daemon/virsh/virsh_sections.h"

namespace kvmd {
namespace {

constexpr VirshFraming::Form kForm = VirshFraming::Form::kArgument;

// What the k-th call of a batch adds to it (virsh_framing.h).
size_t callBytes(size_t k, const std::string& command) {
  return VirshFraming::callBytes(kForm, k, command.size());
}

// How a batch of calls [first, first + count) comes back.
SectionLayout batchLayout(const VirshCallSettings& s, size_t first, size_t count,
                          const VirshFraming& framing) {
  return SectionLayout{
      .framing = framing, .first = first, .count = count, .outputLimit = s.outputLimit};
}

// One batch of a round: calls [first, first + count), the argument that asks
// them and the framing of their sections (none when no marker could be
// drawn).
struct Batch {
  size_t first = 0;
  size_t count = 0;
  std::string script;
  std::optional<VirshFraming> framing;
};

// The batch of calls [first, first + count), whose commands are all batchable;
// without a marker (the random source failed) it has none and no script.
Batch makeBatch(const std::vector<std::string>& commands, size_t first, size_t count) {
  Batch b{first, count, {}, VirshFraming::fresh(kForm)};
  if (!b.framing) return b;
  size_t bytes = VirshFraming::openingBytes(kForm, count);
  for (size_t k = 0; k < count; ++k) bytes += callBytes(k, commands[first + k]);
  b.script.reserve(bytes);
  for (size_t k = 0; k < count; ++k) b.framing->appendCall(b.script, k, commands[first + k]);
  b.framing->appendOpening(b.script, count);
  return b;
}

// The calls of a round and their batch commands (empty for a call that runs
// on its own), kept until the round is over: a failed batch's calls are asked
// again in fresh batches.
struct RoundCalls {
  const std::vector<VirshCall>& all;
  std::vector<std::string> commands;
};

void runBatch(VirshAnswers& answers, const RoundCalls& round, const Batch& b);

// Calls [first, end) of one failed batch asked again, at most `perBatch` in a
// fresh batch; a single call runs on its own.
void askAgain(VirshAnswers& answers, const RoundCalls& round, size_t first, size_t end,
              size_t perBatch) {
  for (size_t from = first; from < end; from += perBatch) {
    if (answers.givingUp()) {
      for (size_t i = from; i < end; ++i) answers.giveUp(i);
      return;
    }
    const size_t count = std::min(perBatch, end - from);
    Batch b = count > 1 ? makeBatch(round.commands, from, count) : Batch{};
    if (!b.framing) {
      for (size_t i = from; i < from + count; ++i) answers.runAlone(i, round.all[i]);
      continue;
    }
    runBatch(answers, round, b);
  }
}

// What a batch left. The call it was stuck on past the time limit goes
// straight to a run of its own, which stalls the cycle if libvirt still does
// not answer (BatchTrouble); the stuck batch counts against the allowance.
// (A call that printed more than a run may has failed as its own run would,
// and the batch went on.) Whatever else it did not answer is asked again in
// fresh batches, smaller when the batch answered nothing; past the cycle's
// allowance of failed batches it is not asked at all, and gets no answer. A
// virsh that refused the markers leaves everything to runs of their own.
void answerTheRest(VirshAnswers& answers, const RoundCalls& round, const SectionReader& reader,
                   Status done) {
  size_t next = reader.unanswered();
  const size_t end = reader.end();
  if (next >= end) return;
  if (reader.markersRefused()) {
    answers.noteMarkersRefused();
    for (size_t i = next; i < end; ++i) answers.runAlone(i, round.all[i]);
    return;
  }
  answers.batchFailed(done ? "it ended before answering every call" : done.error().message());
  if (!done && done.error().kind() == ErrorKind::kTimeLimit) {
    answers.runAlone(next, round.all[next]);
    ++next;
  }
  if (next >= end) return;
  const size_t count = reader.end() - reader.first();
  const bool answeredAny = next > reader.first();
  askAgain(answers, round, next, end, answeredAny ? count : std::max<size_t>(1, count / 2));
}

// Runs a batch and hands each answer over as its section comes in; once
// virsh refused the markers, runs its calls on their own instead.
void runBatch(VirshAnswers& answers, const RoundCalls& round, const Batch& b) {
  if (answers.markersRefused()) {
    for (size_t i = b.first; i < b.first + b.count; ++i) answers.runAlone(i, round.all[i]);
    return;
  }
  SectionReader reader(batchLayout(answers.settings(), b.first, b.count, *b.framing),
                       [&](size_t index, SectionAnswer a) {
                         answers.takeSections(index, round.all[index], std::move(a));
                       });
  const VirshCallSettings& s = answers.settings();
  Status done = answers.runner().stream(virshCommand({b.script}, s.timeLimit), reader);
  answerTheRest(answers, round, reader, std::move(done));
}

// A batch run ahead of its turn on a thread of its own: its sections are kept
// until handOver(), on the calling thread, answers them in order and asks
// what the batch left. The thread only reads the output; every answer, and
// every run of its own, is made by the calling thread.
class AheadBatch {
 public:
  AheadBatch(VirshAnswers& answers, const Batch& b)
      : reader_(batchLayout(answers.settings(), b.first, b.count, *b.framing),
                [this](size_t index, SectionAnswer a) { kept_.emplace_back(index, std::move(a)); }),
        thread_([this, &answers, &b] {
          done_ = answers.runner().stream(virshCommand({b.script}, answers.settings().timeLimit),
                                          reader_);
        }) {}
  AheadBatch(const AheadBatch&) = delete;
  AheadBatch& operator=(const AheadBatch&) = delete;

  void handOver(VirshAnswers& answers, const RoundCalls& round) {
    thread_.join();
    for (auto& [index, a] : kept_) answers.takeSections(index, round.all[index], std::move(a));
    answerTheRest(answers, round, reader_, std::move(done_));
  }

 private:
  SectionReader reader_;
  std::vector<std::pair<size_t, SectionAnswer>> kept_;
  Status done_;
  std::jthread thread_;  // last: it starts once everything it uses is there
};

// A round's batches and the calls that run on their own, in call order.
struct Step {
  size_t alone = 0;  // the call, when `batch` is empty
  std::optional<Batch> batch;
};

void runSteps(VirshAnswers& answers, const RoundCalls& round, const std::vector<Step>& steps) {
  std::unique_ptr<AheadBatch> ahead;
  size_t aheadStep = steps.size();
  // Starts the first batch after step `s` ahead of its turn.
  auto startAhead = [&](size_t s) {
    if (answers.settings().batching != VirshBatching::kTwoAtATime || ahead ||
        answers.markersRefused())
      return;
    for (size_t t = s + 1; t < steps.size(); ++t) {
      if (!steps[t].batch) continue;
      ahead = std::make_unique<AheadBatch>(answers, *steps[t].batch);
      aheadStep = t;
      return;
    }
  };
  for (size_t s = 0; s < steps.size(); ++s) {
    const Step& step = steps[s];
    if (answers.givingUp()) {
      // A batch already under way ahead of its turn is waited for (it ends
      // within its time limit, which began with this one's) but not read.
      const size_t first = step.batch ? step.batch->first : step.alone;
      const size_t count = step.batch ? step.batch->count : 1;
      for (size_t i = first; i < first + count; ++i) answers.giveUp(i);
      continue;
    }
    if (!step.batch) {
      answers.runAlone(step.alone, round.all[step.alone]);
      continue;
    }
    if (s == aheadStep) {
      std::unique_ptr<AheadBatch> current = std::move(ahead);
      aheadStep = steps.size();
      startAhead(s);
      current->handOver(answers, round);
      continue;
    }
    startAhead(s);
    runBatch(answers, round, *step.batch);
  }
}

}  // namespace

void runVirshCalls(const std::vector<VirshCall>& calls, size_t from, VirshAnswers& answers) {
  if (from >= calls.size()) return;
  if (answers.givingUp()) {
    for (size_t i = from; i < calls.size(); ++i) answers.giveUp(i);
    return;
  }
  if (answers.settings().batching == VirshBatching::kRunByRun || answers.markersRefused()) {
    for (size_t i = from; i < calls.size(); ++i) answers.runAlone(i, calls[i]);
    return;
  }
  const VirshCallSettings& settings = answers.settings();

  // Each call's batch command, and what it adds to a batch with the index
  // counted at its widest.
  RoundCalls round{calls, std::vector<std::string>(calls.size())};
  std::vector<std::string>& commands = round.commands;
  size_t total = 0;
  size_t widest = 0;
  for (size_t i = from; i < calls.size(); ++i) {
    commands[i] = batchCommand(calls[i]);
    if (commands[i].empty()) continue;
    const size_t cost = callBytes(calls.size() - from, commands[i]);
    total += cost;
    widest = std::max(widest, cost);
  }
  // The calls spread evenly over as few batches as the cut allows: each batch
  // costs a connection, and virsh's parse grows with the square of a batch's
  // length, so even batches cost least, and two at a time end together.
  const size_t batches =
      std::max<size_t>(1, (total + settings.maxBatchBytes - 1) / settings.maxBatchBytes);
  const size_t share = std::min(settings.maxBatchBytes, total / batches + widest);

  std::vector<Step> steps;
  size_t first = 0;
  size_t count = 0;
  size_t bytes = 0;
  auto flush = [&] {
    if (count == 0) return;
    Batch b = count > 1 ? makeBatch(commands, first, count) : Batch{};
    // Without a marker no output can be told apart safely: run by run.
    if (!b.framing) {
      for (size_t k = 0; k < count; ++k) steps.push_back(Step{first + k, std::nullopt});
    } else {
      steps.push_back(Step{0, std::move(b)});
    }
    count = 0;
    bytes = 0;
  };
  for (size_t i = from; i < calls.size(); ++i) {
    if (commands[i].empty()) {
      flush();
      steps.push_back(Step{i, std::nullopt});
      continue;
    }
    // The call, with room left for the closing echo; a batch that cannot
    // take it ends, and the call opens the next.
    if (count > 0 &&
        bytes + callBytes(count, commands[i]) + VirshFraming::openingBytes(kForm, count + 1) >
            share) {
      flush();
    }
    if (count == 0) first = i;
    bytes += callBytes(count, commands[i]);
    ++count;
  }
  flush();
  runSteps(answers, round, steps);
}

}  // namespace kvmd
