#include "kvm-daemon/kvm/virsh_batch.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "kvm-daemon/kvm/virsh.h"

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

// The one option word the daemon itself puts into a call; anything else
// starting with "-" came from outside.
bool ownOption(const VirshCall& call, size_t i) {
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
             const VirshWanted& wanted)
      : runner_(runner), settings_(settings), answer_(answer), wanted_(wanted) {}

  // A run of its own, when the call is still wanted.
  void runAlone(size_t index, const VirshCall& call) {
    if (wanted_ && !wanted_(index)) return;
    answer_(index, runner_.run(virshCommand(call, settings_.timeLimit, settings_.outputLimit)));
  }

  // A section of a batch: an empty one is asked again on its own, since a
  // failed subcommand prints nothing but virsh's empty line there.
  void answerFromBatch(size_t index, const VirshCall& call, std::string section) {
    if (section.empty() || section == "\n") {
      runAlone(index, call);
      return;
    }
    answer_(index, std::move(section));
  }

  void answerFailed(size_t index, Error err) { answer_(index, std::unexpected(std::move(err))); }

  CommandRunner& runner() { return runner_; }
  const VirshCallSettings& settings() const { return settings_; }

 private:
  CommandRunner& runner_;
  const VirshCallSettings& settings_;
  const VirshAnswer& answer_;
  const VirshWanted& wanted_;
};

// Reads one batch's output as it streams: the output between marker line k
// and marker line k+1 is the k-th call's, handed over as soon as the second
// line is in. Holds at most the section being read.
class BatchReader final : public OutputSink {
 public:
  BatchReader(CallRunner& calls, const std::vector<VirshCall>& all, size_t first, size_t count,
              std::string marker)
      : calls_(calls), all_(all), first_(first), count_(count), marker_(std::move(marker)) {}

  StreamStep take(std::string_view piece) override {
    const size_t before = buf_.size();
    buf_.append(piece);
    StreamStep step = StreamStep::more;
    size_t from = before;
    while (next_ <= count_) {
      const std::string needle = marker_ + std::to_string(next_) + "\n";
      // The line may have begun in the previous piece.
      const size_t start = from >= needle.size() ? from - needle.size() + 1 : 0;
      const size_t at = buf_.find(needle, start);
      // A section longer than a run may print: a run of its own would have
      // been ended there too.
      const size_t limit = calls_.settings().outputLimit;
      if (at == std::string::npos) {
        return buf_.size() > limit + needle.size() ? StreamStep::stop : step;
      }
      if (at > limit) return StreamStep::stop;
      if (next_ > 0) {
        const size_t index = first_ + next_ - 1;
        // A copy of the section's own size: the inventory keeps definitions
        // for a whole cycle, so none may carry the reading buffer's spare room.
        calls_.answerFromBatch(index, all_[index], buf_.substr(0, at));
      }
      buf_.erase(0, at + needle.size());
      from = 0;
      ++next_;
      step = StreamStep::progress;
    }
    // Every call is answered; anything after the last marker is no call's.
    buf_.clear();
    return step;
  }

  // The first call of the batch not answered yet (first + count when all are).
  size_t unanswered() const { return first_ + (next_ == 0 ? 0 : next_ - 1); }
  size_t end() const { return first_ + count_; }

 private:
  CallRunner& calls_;
  const std::vector<VirshCall>& all_;
  size_t first_;
  size_t count_;
  std::string marker_;
  size_t next_ = 0;  // the marker line looked for next
  std::string buf_;  // the output since the last marker line
};

// "echo <marker><k>": the line that opens the k-th call's section, and with
// k the number of calls, closes the last one.
void appendMarkerEcho(std::string& script, const std::string& marker, size_t k) {
  script += "echo ";
  script += marker;
  script += std::to_string(k);
}

size_t markerEchoBytes(size_t k) {
  return std::string_view("echo ").size() + kMarkerLength + std::to_string(k).size();
}

// Runs calls [first, first + count) in one virsh process, then on their own
// whatever the batch did not answer.
void runBatch(CallRunner& calls, const std::vector<VirshCall>& all, size_t first, size_t count,
              const std::string& script, const std::string& marker) {
  BatchReader reader(calls, all, first, count, marker);
  const VirshCallSettings& s = calls.settings();
  StreamResult done = calls.runner().stream(virshCommand({script}, s.timeLimit), reader);
  size_t next = reader.unanswered();
  if (next >= reader.end()) return;
  // Stuck on one call past the limit: that call's own run would have been
  // killed the same way, so it fails as such a run fails, and a hung libvirt
  // costs no more than it did run by run.
  if (done.timedOut && !done.status) {
    calls.answerFailed(next, std::move(done.status.error()));
    ++next;
  }
  for (; next < reader.end(); ++next) calls.runAlone(next, all[next]);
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
                   const VirshWanted& wanted) {
  CallRunner callRunner(runner, settings, answer, wanted);
  if (!settings.batched) {
    for (size_t i = 0; i < calls.size(); ++i) callRunner.runAlone(i, calls[i]);
    return;
  }

  // The calls gathered for the next batch, as batch commands, from `first` on.
  std::vector<std::string> commands;
  size_t first = 0;
  size_t bytes = 0;
  auto flush = [&] {
    if (commands.empty()) return;
    // Without a marker no output can be told apart safely: run by run.
    const std::string marker = commands.size() > 1 ? freshBatchMarker() : std::string();
    if (marker.empty()) {
      for (size_t k = 0; k < commands.size(); ++k) callRunner.runAlone(first + k, calls[first + k]);
    } else {
      std::string script;
      script.reserve(bytes + markerEchoBytes(commands.size()));
      for (size_t k = 0; k < commands.size(); ++k) {
        appendMarkerEcho(script, marker, k);
        script += ';';
        script += commands[k];
        script += ';';
      }
      appendMarkerEcho(script, marker, commands.size());
      runBatch(callRunner, calls, first, commands.size(), script, marker);
    }
    commands.clear();
    bytes = 0;
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    std::string command = batchCommand(calls[i]);
    if (command.empty()) {
      flush();
      callRunner.runAlone(i, calls[i]);
      continue;
    }
    // The command with its marker's echo and both semicolons, and room left
    // for the closing echo.
    const size_t k = commands.size();
    const size_t cost = markerEchoBytes(k) + 1 + command.size() + 1;
    if (k > 0 && bytes + cost + markerEchoBytes(k + 1) > settings.maxBatchBytes) flush();
    if (commands.empty()) first = i;
    commands.push_back(std::move(command));
    bytes += markerEchoBytes(commands.size() - 1) + 1 + commands.back().size() + 1;
  }
  flush();
}

}  // namespace kvmd
