/*
 * Asks virsh a cycle's calls and reads its domain listing. A round goes to the kept session first,
 * if there is one, and runVirshCalls carries on from the index the session returns, using fresh
 * processes. Stalls and marker refusals gather in trouble_ across the rounds, and the destructor
 * passes a refusal on to the session's memory for later cycles.
 */
#include "kvm-daemon/virsh/virsh.h"

#include <unordered_set>
#include <utility>

#include "common/go_format.h"
#include "common/text.h"
#include "kvm-daemon/virsh/virsh_answers.h"
#include "kvm-daemon/virsh/virsh_batch.h"

namespace kvmd {

Virsh::Virsh(CommandRunner& runner, std::chrono::nanoseconds timeLimit, VirshBatching batching,
             VirshSession& session, bool keep, std::string program)
    : runner_(runner),
      timeLimit_(timeLimit),
      batching_(batching),
      session_(nullptr),
      memory_(&session),
      program_(std::move(program)) {
  if (session.markersRefused(program_)) {
    batching_ = VirshBatching::kRunByRun;
    return;
  }
  // session_ stays null here, but memory_ is already set, so a refusal met by fresh batches is
  // still remembered.
  if (!keep) return;
  session_ = &session;
  session_->beginCycle();
}

Virsh::~Virsh() {
  if (memory_ != nullptr && trouble_.markersRefused) memory_->noteMarkersRefused(program_);
}

Result<std::string> Virsh::run(std::vector<std::string> args) {
  Result<std::string> out = runner_.run(virshCommand(std::move(args), timeLimit_));
  // The error is both returned and kept in trouble_, where it stops later rounds from asking
  // anything more.
  if (!out && out.error().kind() == ErrorKind::kTimeLimit) trouble_.stalled = out.error();
  return out;
}

void Virsh::runCalls(const std::vector<VirshCall>& calls, const VirshAnswer& answer,
                     const VirshWanted& wanted, RoundTiming timing) {
  // A batch run ahead holds its answers back until its turn, so they would arrive later than virsh
  // gave them; timed rounds therefore drop from two at a time to one. kRunByRun passes through
  // unchanged.
  const bool timed = timing == RoundTiming::kTimed && batching_ == VirshBatching::kTwoAtATime;
  const VirshCallSettings fresh{.timeLimit = timeLimit_,
                                .batching = timed ? VirshBatching::kOneAtATime : batching_};
  VirshAnswers answers(runner_, fresh, answer, wanted, trouble_);
  const size_t first = session_ != nullptr ? session_->runCalls(calls, answers) : 0;
  runVirshCalls(calls, first, answers);
}

Result<std::string> Virsh::list() {
  std::vector<std::string> args{"list", "--all", "--uuid", "--name"};
  if (session_ == nullptr) return run(std::move(args));
  // This placeholder is what the caller gets if the round ends without calling the lambda and
  // without a stall.
  Result<std::string> listing = std::unexpected(Error("not answered"));
  runCalls({std::move(args)}, [&](size_t, Result<std::string> out) { listing = std::move(out); });
  // A stalled run hands over no answer, so its own error must replace the placeholder.
  if (trouble_.stalled) return std::unexpected(*trouble_.stalled);
  return listing;
}

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

Result<std::vector<ListedDomain>> parseDomainList(std::string_view out) {
  std::vector<ListedDomain> domains;
  std::unordered_set<std::string_view> seen;
  size_t lineNo = 0;
  for (std::string_view line : splitLines(out)) {
    // Blank lines are counted before they are skipped, so the number in an error matches the raw
    // output.
    ++lineNo;
    if (line.empty()) continue;
    // 36 characters of UUID, a space and at least one of name make 38; a line of 37 has an empty
    // name and fails the listing.
    const bool readable = line.size() > 37 && isUUID(line.substr(0, 36)) && line[36] == ' ';
    if (!readable) {
      return std::unexpected(
          Error("line " + std::to_string(lineNo) + " is not a UUID and a name: " + quote(line)));
    }
    const std::string_view uuid = line.substr(0, 36);
    if (!seen.insert(uuid).second) {
      return std::unexpected(Error("UUID " + std::string(uuid) + " listed twice"));
    }
    domains.push_back(ListedDomain{std::string(uuid), std::string(line.substr(37))});
  }
  return domains;
}

}  // namespace kvmd
