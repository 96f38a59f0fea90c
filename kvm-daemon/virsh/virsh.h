// libvirt's command-line client, as the collector thread runs it. Every
// subcommand the daemon uses has one method here, so the argument lists live in
// one place. Runs go through the CommandRunner as program "virsh" asking for a
// read-only connection and naming none: virsh's defaults and the daemon's
// environment (LIBVIRT_DEFAULT_URI) pick the connection.
//
// Every per-domain run names the domain by its UUID, never by its name: virsh
// reads a bare argument as an ID first, then a UUID, then a name, and as an
// option when it starts with "-", and libvirt accepts names such as "1",
// "--help", " lead" or another domain's UUID. A UUID can only be read as that
// domain.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kvm-daemon/runner/command_runner.h"
#include "kvm-daemon/virsh/virsh_batch.h"
#include "kvm-daemon/virsh/virsh_command.h"
#include "kvm-daemon/virsh/virsh_session.h"

namespace kvmd {

// One domain as the listing names it: the UUID that every later run is given,
// and the name exactly as libvirt holds it (spaces and all), which only log
// lines, the wire and the statistics tool's entries use.
struct ListedDomain {
  std::string uuid;
  std::string name;
  bool operator==(const ListedDomain&) const = default;
};

class Virsh {
 public:
  // `batched` false runs every per-domain call on its own, as before batches;
  // `overlap` false never runs two batches at once. With a `session`, the
  // calls and the listing go through it (virsh_session.h), and the batches
  // are what it falls back on.
  explicit Virsh(CommandRunner& runner, std::chrono::nanoseconds timeLimit = kVirshTimeLimit,
                 bool batched = true, bool overlap = true, VirshSession* session = nullptr)
      : runner_(runner),
        timeLimit_(timeLimit),
        batched_(batched),
        overlap_(overlap),
        session_(session) {}

  // Runs the calls through the session, or as few virsh processes as they
  // allow (see virsh_batch.h), handing each answer over in call order;
  // `overlap` lets two batches run at a time, for answers that are not timed.
  void runCalls(const std::vector<VirshCall>& calls, const VirshAnswer& answer,
                const VirshWanted& wanted = {}, bool overlap = false);

  // The per-domain subcommands as calls.
  [[nodiscard]] static VirshCall domStateCall(const std::string& uuid) { return {"domstate", uuid}; }
  [[nodiscard]] static VirshCall dumpXMLCall(const std::string& uuid) { return {"dumpxml", uuid}; }
  [[nodiscard]] static VirshCall domInfoCall(const std::string& uuid) { return {"dominfo", uuid}; }
  [[nodiscard]] static VirshCall domMemStatCall(const std::string& uuid) {
    return {"dommemstat", uuid};
  }
  [[nodiscard]] static VirshCall domBlkListCall(const std::string& uuid) {
    return {"domblklist", uuid, "--details"};
  }
  [[nodiscard]] static VirshCall domBlkStatCall(const std::string& uuid, const std::string& target) {
    return {"domblkstat", uuid, target};
  }
  [[nodiscard]] static VirshCall domIfListCall(const std::string& uuid) {
    return {"domiflist", uuid};
  }
  [[nodiscard]] static VirshCall domIfStatCall(const std::string& uuid, const std::string& iface) {
    return {"domifstat", uuid, iface};
  }

  // How this object's batches fared so far (one Virsh serves one cycle).
  [[nodiscard]] const BatchTrouble& batchTrouble() const { return trouble_; }

  // The listing: the whole standard output of a run that exited 0, or the
  // runner's error unchanged. Without a session it is a run of its own.
  [[nodiscard]] Result<std::string> list();  // list --all --uuid --name

 private:
  [[nodiscard]] Result<std::string> run(std::vector<std::string> args);

  CommandRunner& runner_;
  std::chrono::nanoseconds timeLimit_;
  bool batched_;
  bool overlap_;
  VirshSession* session_;
  BatchTrouble trouble_;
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
