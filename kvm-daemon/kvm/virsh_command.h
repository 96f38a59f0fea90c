// How a virsh run is written: the program, its arguments, its limits. Every
// run the collector makes is built here.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kvm-daemon/runner/command.h"

namespace kvmd {

inline constexpr std::string_view kVirshProgram = "virsh";

// The daemon only reads, and libvirt counts a read-write connection as good as
// root: every virsh it starts asks for a read-only one, which any local user
// may open on a stock host and which answers every subcommand the daemon asks
// as a read-write one does. virsh takes it in single runs and batches alike;
// no environment variable asks for it.
inline constexpr std::string_view kVirshReadOnly = "--readonly";

// A virsh run: the arguments after "virsh" (one for a batch), bounded by
// `timeLimit`.
[[nodiscard]] inline Command virshCommand(std::vector<std::string> args,
                                          std::chrono::nanoseconds timeLimit,
                                          size_t outputLimit = kDefaultOutputLimit) {
  args.insert(args.begin(), std::string(kVirshReadOnly));
  return Command{std::string(kVirshProgram), std::move(args), timeLimit, outputLimit};
}

// How log lines and error texts name the listing.
inline constexpr std::string_view kVirshListCommand = "virsh list --all --uuid --name";

// A virsh that never returns would stall the collector for good while
// heartbeats keep carrying an ever older inventory, so every run is bounded.
// A minute is far beyond any healthy libvirt answer.
inline constexpr std::chrono::nanoseconds kVirshTimeLimit = std::chrono::seconds(60);

}  // namespace kvmd
