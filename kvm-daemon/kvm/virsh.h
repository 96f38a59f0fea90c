// libvirt's command-line client, as the collector thread runs it. Every
// subcommand the daemon uses has one method here, so the argument lists live in
// one place. Runs go through the CommandRunner as program "virsh" with no
// connection option: virsh's defaults and the daemon's environment pick the
// connection.
//
// Every per-domain run names the domain by its UUID, never by its name: virsh
// reads a bare argument as an ID first, then a UUID, then a name, and as an
// option when it starts with "-", and libvirt accepts names such as "1",
// "--help", " lead" or another domain's UUID. A UUID can only be read as that
// domain.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kvm-daemon/common/command.h"
#include "kvm-daemon/common/error.h"

namespace kvmd {

inline constexpr std::string_view kVirshProgram = "virsh";

// How the listing is run, for log lines and error texts.
inline constexpr std::string_view kVirshListCommand = "virsh list --all --uuid --name";

// A virsh that never returns would stall the collector for good while
// heartbeats keep carrying an ever older inventory, so every run is bounded.
// A minute is far beyond any healthy libvirt answer.
inline constexpr std::chrono::nanoseconds kVirshTimeLimit = std::chrono::seconds(60);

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
  explicit Virsh(CommandRunner& runner, std::chrono::nanoseconds timeLimit = kVirshTimeLimit)
      : runner_(runner), timeLimit_(timeLimit) {}

  // Each returns the whole standard output of a run that exited 0, or the
  // runner's error unchanged. `uuid` is the domain's UUID as listed.
  [[nodiscard]] Result<std::string> list();  // list --all --uuid --name
  [[nodiscard]] Result<std::string> domState(const std::string& uuid);
  [[nodiscard]] Result<std::string> dumpXML(const std::string& uuid);
  [[nodiscard]] Result<std::string> domInfo(const std::string& uuid);
  [[nodiscard]] Result<std::string> domMemStat(const std::string& uuid);
  [[nodiscard]] Result<std::string> domBlkList(const std::string& uuid);  // --details
  [[nodiscard]] Result<std::string> domBlkStat(const std::string& uuid, const std::string& target);
  [[nodiscard]] Result<std::string> domIfList(const std::string& uuid);
  [[nodiscard]] Result<std::string> domIfStat(const std::string& uuid, const std::string& iface);

 private:
  [[nodiscard]] Result<std::string> run(std::vector<std::string> args);

  CommandRunner& runner_;
  std::chrono::nanoseconds timeLimit_;
};

// True for the 36 characters of a UUID as virsh prints it: hex digits in
// groups of 8-4-4-4-12 joined by dashes.
[[nodiscard]] bool isUUID(std::string_view s);

// Reads the output of "list --all --uuid --name": one "UUID SPACE name" line
// per domain, in listed order, then blank lines. The name is the rest of the
// line, unchanged. Any other line, or a UUID listed twice, fails the whole
// listing: a line that does not read is never guessed at, since a name that
// held a line break could otherwise pass for a domain of its own.
[[nodiscard]] Result<std::vector<ListedDomain>> parseDomainList(std::string_view out);

}  // namespace kvmd
