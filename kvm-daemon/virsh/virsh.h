// libvirt's command-line client, as the collector thread runs it: the
// listing, and a round of calls through the kept session or, without one or
// once it broke, through fresh processes (batches). COLLECTOR THREAD only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kvm-daemon/runner/command_runner.h"
#include "kvm-daemon/virsh/virsh_call.h"
#include "kvm-daemon/virsh/virsh_command.h"
#include "kvm-daemon/virsh/virsh_session.h"

namespace kvmd {

// Runs go through the CommandRunner as program "virsh" asking for a
// read-only connection and naming none: virsh's defaults and the daemon's
// environment (LIBVIRT_DEFAULT_URI) pick the connection.
class Virsh {
 public:
  // `batching` says how calls go to fresh processes (virsh_command.h). With
  // a `session`, the calls and the listing go through it (virsh_session.h),
  // and the fresh processes are what it falls back on.
  explicit Virsh(CommandRunner& runner, std::chrono::nanoseconds timeLimit = kVirshTimeLimit,
                 VirshBatching batching = VirshBatching::kTwoAtATime,
                 VirshSession* session = nullptr)
      : runner_(runner), timeLimit_(timeLimit), batching_(batching), session_(session) {}

  // One cycle's virsh for the program found at `program`, with the `session`
  // kept across cycles: asked through it when `keep`. The session remembers a
  // program that refused the marker commands, which is asked run by run, with
  // no session, until another program is found in its place; a refusal met
  // this cycle is told to it when this object ends.
  Virsh(CommandRunner& runner, std::chrono::nanoseconds timeLimit, VirshBatching batching,
        VirshSession& session, bool keep, std::string program);
  ~Virsh();
  Virsh(const Virsh&) = delete;
  Virsh& operator=(const Virsh&) = delete;

  // Runs the calls through the session, and what it did not answer through
  // as few fresh virsh processes as they allow (virsh_batch.h), handing each
  // answer over in call order; only a round whose answers are not timed
  // runs two batches at a time.
  void runCalls(const std::vector<VirshCall>& calls, const VirshAnswer& answer,
                const VirshWanted& wanted = {}, RoundTiming timing = RoundTiming::kTimed);

  // How this object's batches fared so far (one Virsh serves one cycle).
  [[nodiscard]] const BatchTrouble& batchTrouble() const { return trouble_; }

  // The listing: the whole standard output of a run that exited 0, or the
  // runner's error unchanged. Without a session it is a run of its own.
  [[nodiscard]] Result<std::string> list();  // list --all --uuid --name

 private:
  [[nodiscard]] Result<std::string> run(std::vector<std::string> args);

  CommandRunner& runner_;
  std::chrono::nanoseconds timeLimit_;
  VirshBatching batching_;
  VirshSession* session_;
  BatchTrouble trouble_;
  // The session that remembers a refusal, and the program it is about.
  VirshSession* memory_ = nullptr;
  std::string program_;
};

// True for the 36 characters of a UUID as virsh prints it: hex digits in
// groups of 8-4-4-4-12 joined by dashes.
[[nodiscard]] bool isUUID(std::string_view s);

// Reads the output of "list --all --uuid --name": one "UUID SPACE name" line
// per domain, in listed order; blank lines anywhere are dropped. The name is
// the rest of the line, unchanged: exact from the virsh of today, padded with blanks
// to 30 columns by older releases, which is why a record takes its name from
// "dominfo" (exact in every release) once that is read. Any other line, or a
// UUID listed twice, fails the whole listing: a line that does not read is
// never guessed at, since a name that held a line break could otherwise pass
// for a domain of its own.
[[nodiscard]] Result<std::vector<ListedDomain>> parseDomainList(std::string_view out);

}  // namespace kvmd
