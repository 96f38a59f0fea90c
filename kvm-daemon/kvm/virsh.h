// libvirt's command-line client, as the collector thread runs it. Every
// subcommand the daemon uses has one method here, so the argument lists live in
// one place. Runs go through the CommandRunner as program "virsh" with no
// connection option: virsh's defaults and the daemon's environment pick the
// connection. A domain name is always one argument of its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "kvm-daemon/common/command.h"
#include "kvm-daemon/common/error.h"

namespace kvmd {

inline constexpr std::string_view kVirshProgram = "virsh";

// A virsh that never returns would stall the collector for good while
// heartbeats keep carrying an ever older inventory, so every run is bounded.
// A minute is far beyond any healthy libvirt answer.
inline constexpr std::chrono::nanoseconds kVirshTimeLimit = std::chrono::seconds(60);

class Virsh {
 public:
  explicit Virsh(CommandRunner& runner, std::chrono::nanoseconds timeLimit = kVirshTimeLimit)
      : runner_(runner), timeLimit_(timeLimit) {}

  // Each returns the whole standard output of a run that exited 0, or the
  // runner's error unchanged.
  [[nodiscard]] Result<std::string> list();  // list --all --name
  [[nodiscard]] Result<std::string> domState(const std::string& name);
  [[nodiscard]] Result<std::string> domUUID(const std::string& name);
  [[nodiscard]] Result<std::string> dumpXML(const std::string& name);
  [[nodiscard]] Result<std::string> domInfo(const std::string& name);
  [[nodiscard]] Result<std::string> domMemStat(const std::string& name);
  [[nodiscard]] Result<std::string> domBlkList(const std::string& name);  // --details
  [[nodiscard]] Result<std::string> domBlkStat(const std::string& name, const std::string& target);
  [[nodiscard]] Result<std::string> domIfList(const std::string& name);
  [[nodiscard]] Result<std::string> domIfStat(const std::string& name, const std::string& iface);

 private:
  [[nodiscard]] Result<std::string> run(std::vector<std::string> args);

  CommandRunner& runner_;
  std::chrono::nanoseconds timeLimit_;
};

}  // namespace kvmd
