#include "kvm-daemon/virsh/virsh_batch.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "kvm-daemon/virsh/virsh_command.h"

namespace kvmd {
namespace {

// A batch's marker: characters drawn from 64 letters, digits and marks that
// virsh's parser and its echo take as they are, six random bits each: 132 bits
// no output can foresee, in few bytes, since every byte of a batch is copied
// again and again by virsh's parser.
constexpr size_t kMarkerLength = 22;
constexpr std::string_view kMarkerAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.";
static_assert(kMarkerAlphabet.size() == 64);

// The option words the daemon itself puts into a call (the listing's, and
// the disk listing's "--details"); anything else starting with "-" came from
// outside.
bool ownOption(const VirshCall& call, size_t i) {
  if (call[0] == "list") return call[i] == "--all" || call[i] == "--uuid" || call[i] == "--name";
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

// The calls of one cycle with what they share: the runner, the limits and
// the two callbacks.
class CallRunner {
 public:
  CallRunner(CommandRunner& runner, const VirshCallSettings& settings, const VirshAnswer& answer,
             const VirshWanted& wanted, BatchTrouble& trouble)
      : runner_(runner), settings_(settings), answer_(answer), wanted_(wanted), trouble_(trouble) {}

  // A run of its own, when the call is still wanted.
  void runAlone(size_t index, const VirshCall& call) {
    if (wanted_ && !wanted_(index)) return;
    answer_(index, runner_.run(virshCommand(call, settings_.timeLimit, settings_.outputLimit)));
  }

  // A call's sections in a batch, answered as its own run would be.
  void answerFromBatch(size_t index, const VirshCall& call, SectionAnswer a) {
    answerSection(runner_, settings_, call, index, std::move(a), answer_, wanted_);
  }

  void answerFailed(size_t index, Error err) { answer_(index, std::unexpected(std::move(err))); }

  void batchFailed(std::string why) {
    ++trouble_.failedBatches;
    trouble_.lastError = std::move(why);
  }
  // True once the cycle's allowance of failed batches is spent.
  bool givingUp() const { return trouble_.failedBatches > kMaxFailedBatches; }

  // A call given up without being asked, when it is still wanted.
  void giveUp(size_t index) {
    if (wanted_ && !wanted_(index)) return;
    ++trouble_.unasked;
    answerFailed(index, Error("not asked: " + std::to_string(trouble_.failedBatches) +
                              " virsh batches failed this cycle, the last with: " +
                              trouble_.lastError));
  }

  CommandRunner& runner() { return runner_; }
  const VirshCallSettings& settings() const { return settings_; }
  BatchTrouble& trouble() { return trouble_; }

 private:
  CommandRunner& runner_;
  const VirshCallSettings& settings_;
  const VirshAnswer& answer_;
  const VirshWanted& wanted_;
  BatchTrouble& trouble_;
};

// "echo <marker><k>": the line that opens the k-th call's section, and with
// k the number of calls, closes the last one.
void appendMarkerEcho(std::string& script, const std::string& marker, size_t k) {
  script += sectionOpening(marker, k, false);
}

size_t markerEchoBytes(size_t k) {
  return std::string_view("echo ").size() + kMarkerLength + std::to_string(k).size();
}

// What the k-th call of a batch adds to it: its marker's echo, the command,
// the echo of its marker on standard error, and three semicolons.
size_t callBytes(size_t k, const std::string& command) {
  return markerEchoBytes(k) + 1 + command.size() + 1 + std::string_view("--err ").size() +
         markerEchoBytes(k) + 1;
}

// How a batch of calls [first, first + count) comes back.
SectionLayout batchLayout(const VirshCallSettings& s, size_t first, size_t count,
                          const std::string& marker) {
  return SectionLayout{.marker = marker, .first = first, .count = count,
                       .outputLimit = s.outputLimit};
}

// One batch of a round: calls [first, first + count), the argument that asks
// them and the marker of their sections.
struct Batch {
  size_t first = 0;
  size_t count = 0;
  std::string script;
  std::string marker;
};

// The batch of calls [first, first + count), whose commands are all batchable;
// without a marker (the random source failed) it has none and no script.
Batch makeBatch(const std::vector<std::string>& commands, size_t first, size_t count) {
  Batch b{first, count, {}, freshBatchMarker()};
  if (b.marker.empty()) return b;
  size_t bytes = markerEchoBytes(count);
  for (size_t k = 0; k < count; ++k) bytes += callBytes(k, commands[first + k]);
  b.script.reserve(bytes);
  for (size_t k = 0; k < count; ++k) {
    appendMarkerEcho(b.script, b.marker, k);
    b.script += ';';
    b.script += commands[first + k];
    b.script += ';';
    b.script += sectionClosing(b.marker, k, false);
    b.script += ';';
  }
  appendMarkerEcho(b.script, b.marker, count);
  return b;
}

// The calls of a round and their batch commands (empty for a call that runs
// on its own), kept until the round is over: a failed batch's calls are asked
// again in fresh batches.
struct RoundCalls {
  const std::vector<VirshCall>& all;
  std::vector<std::string> commands;
};

void runBatch(CallRunner& calls, const RoundCalls& round, const Batch& b);

// Calls [first, end) of one failed batch asked again, at most `perBatch` in a
// fresh batch; a single call runs on its own.
void askAgain(CallRunner& calls, const RoundCalls& round, size_t first, size_t end,
              size_t perBatch) {
  for (size_t from = first; from < end; from += perBatch) {
    if (calls.givingUp()) {
      for (size_t i = from; i < end; ++i) calls.giveUp(i);
      return;
    }
    const size_t count = std::min(perBatch, end - from);
    Batch b = count > 1 ? makeBatch(round.commands, from, count) : Batch{};
    if (b.marker.empty()) {
      for (size_t i = from; i < from + count; ++i) calls.runAlone(i, round.all[i]);
      continue;
    }
    runBatch(calls, round, b);
  }
}

// What a batch left. The call it was stuck on past the time limit fails as
// that call's own run would have been killed the same way, so a hung libvirt
// costs no more than it did run by run. (A call that printed more than a run
// may has failed as its own run would, and the batch went on.) Whatever else it did not answer is asked again in fresh batches, smaller
// when the batch answered nothing; past the cycle's allowance of failed
// batches it is not asked at all.
void answerTheRest(CallRunner& calls, const RoundCalls& round, const SectionReader& reader,
                   StreamResult done) {
  size_t next = reader.unanswered();
  const size_t end = reader.end();
  if (next >= end) return;
  const bool stuck = done.timedOut && !done.status;
  if (stuck) {
    calls.answerFailed(next, std::move(done.status.error()));
    ++next;
  }
  if (next >= end) return;
  if (!stuck) {
    calls.batchFailed(done.status ? "it ended before answering every call"
                                  : done.status.error().message());
  }
  const size_t count = reader.end() - reader.first();
  const bool answeredAny = next > reader.first();
  askAgain(calls, round, next, end, answeredAny ? count : std::max<size_t>(1, count / 2));
}

// Runs a batch and hands each answer over as its section comes in.
void runBatch(CallRunner& calls, const RoundCalls& round, const Batch& b) {
  SectionReader reader(batchLayout(calls.settings(), b.first, b.count, b.marker),
                       [&](size_t index, SectionAnswer a) {
                         calls.answerFromBatch(index, round.all[index], std::move(a));
                       });
  const VirshCallSettings& s = calls.settings();
  StreamResult done = calls.runner().stream(virshCommand({b.script}, s.timeLimit), reader);
  answerTheRest(calls, round, reader, std::move(done));
}

// A batch run ahead of its turn on a thread of its own: its sections are kept
// until handOver(), on the calling thread, answers them in order and asks
// what the batch left. The thread only reads the output; every answer, and
// every run of its own, is made by the calling thread.
class AheadBatch {
 public:
  AheadBatch(CallRunner& calls, const Batch& b)
      : reader_(batchLayout(calls.settings(), b.first, b.count, b.marker),
                [this](size_t index, SectionAnswer a) { kept_.emplace_back(index, std::move(a)); }),
        thread_([this, &calls, &b] {
          done_ = calls.runner().stream(virshCommand({b.script}, calls.settings().timeLimit),
                                        reader_);
        }) {}
  AheadBatch(const AheadBatch&) = delete;
  AheadBatch& operator=(const AheadBatch&) = delete;

  void handOver(CallRunner& calls, const RoundCalls& round) {
    thread_.join();
    for (auto& [index, a] : kept_) calls.answerFromBatch(index, round.all[index], std::move(a));
    answerTheRest(calls, round, reader_, std::move(done_));
  }

 private:
  SectionReader reader_;
  std::vector<std::pair<size_t, SectionAnswer>> kept_;
  StreamResult done_;
  std::jthread thread_;  // last: it starts once everything it uses is there
};

// A round's batches and the calls that run on their own, in call order.
struct Step {
  size_t alone = 0;  // the call, when `batch` is empty
  std::optional<Batch> batch;
};

void runSteps(CallRunner& calls, const RoundCalls& round, const std::vector<Step>& steps) {
  std::unique_ptr<AheadBatch> ahead;
  size_t aheadStep = steps.size();
  // Starts the first batch after step `s` ahead of its turn.
  auto startAhead = [&](size_t s) {
    if (!calls.settings().overlap || ahead) return;
    for (size_t t = s + 1; t < steps.size(); ++t) {
      if (!steps[t].batch) continue;
      ahead = std::make_unique<AheadBatch>(calls, *steps[t].batch);
      aheadStep = t;
      return;
    }
  };
  for (size_t s = 0; s < steps.size(); ++s) {
    const Step& step = steps[s];
    if (!step.batch) {
      calls.runAlone(step.alone, round.all[step.alone]);
      continue;
    }
    if (s == aheadStep) {
      std::unique_ptr<AheadBatch> current = std::move(ahead);
      aheadStep = steps.size();
      startAhead(s);
      current->handOver(calls, round);
      continue;
    }
    startAhead(s);
    runBatch(calls, round, *step.batch);
  }
}

}  // namespace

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

void answerSection(CommandRunner& runner, const VirshCallSettings& settings, const VirshCall& call,
                   size_t index, SectionAnswer a, const VirshAnswer& answer,
                   const VirshWanted& wanted) {
  switch (a.kind) {
    case SectionAnswer::Kind::answered:
      answer(index, std::move(a.out));
      return;
    case SectionAnswer::Kind::failed:
      answer(index, std::unexpected(std::move(*a.error)));
      return;
    case SectionAnswer::Kind::askAgain:
      if (wanted && !wanted(index)) return;
      answer(index, runner.run(virshCommand(call, settings.timeLimit, settings.outputLimit)));
      return;
  }
}

std::string freshBatchMarker() {
  std::array<unsigned char, kMarkerLength> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  std::string marker;
  marker.reserve(kMarkerLength);
  // 256 is a multiple of 64: each character is equally likely.
  for (unsigned char b : bytes) marker += kMarkerAlphabet[b % kMarkerAlphabet.size()];
  return marker;
}

void runVirshCalls(CommandRunner& runner, const std::vector<VirshCall>& calls,
                   const VirshCallSettings& settings, const VirshAnswer& answer,
                   const VirshWanted& wanted, BatchTrouble& trouble) {
  CallRunner callRunner(runner, settings, answer, wanted, trouble);
  if (!settings.batched) {
    for (size_t i = 0; i < calls.size(); ++i) callRunner.runAlone(i, calls[i]);
    return;
  }

  // Each call's batch command, and what it adds to a batch with the index
  // counted at its widest.
  RoundCalls round{calls, std::vector<std::string>(calls.size())};
  std::vector<std::string>& commands = round.commands;
  size_t total = 0;
  size_t widest = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    commands[i] = batchCommand(calls[i]);
    if (commands[i].empty()) continue;
    const size_t cost = callBytes(calls.size(), commands[i]);
    total += cost;
    widest = std::max(widest, cost);
  }
  // The calls spread evenly over as few batches as the cut allows: each batch
  // costs a connection, and virsh's parse grows with the square of a batch's
  // length, so even batches cost least, and two at a time end together.
  const size_t batches = std::max<size_t>(1, (total + settings.maxBatchBytes - 1) / settings.maxBatchBytes);
  const size_t share = std::min(settings.maxBatchBytes, total / batches + widest);

  std::vector<Step> steps;
  size_t first = 0;
  size_t count = 0;
  size_t bytes = 0;
  auto flush = [&] {
    if (count == 0) return;
    Batch b = count > 1 ? makeBatch(commands, first, count) : Batch{};
    // Without a marker no output can be told apart safely: run by run.
    if (b.marker.empty()) {
      for (size_t k = 0; k < count; ++k) steps.push_back(Step{first + k, std::nullopt});
    } else {
      steps.push_back(Step{0, std::move(b)});
    }
    count = 0;
    bytes = 0;
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    if (commands[i].empty()) {
      flush();
      steps.push_back(Step{i, std::nullopt});
      continue;
    }
    // The call, with room left for the closing echo; a batch that cannot
    // take it ends, and the call opens the next.
    if (count > 0 && bytes + callBytes(count, commands[i]) + markerEchoBytes(count + 1) > share) {
      flush();
    }
    if (count == 0) first = i;
    bytes += callBytes(count, commands[i]);
    ++count;
  }
  flush();
  runSteps(callRunner, round, steps);
}

}  // namespace kvmd
