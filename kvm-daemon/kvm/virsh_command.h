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

// A virsh run: the arguments after "virsh" (one for a batch), bounded by
// `timeLimit`.
[[nodiscard]] inline Command virshCommand(std::vector<std::string> args,
                                          std::chrono::nanoseconds timeLimit,
                                          size_t outputLimit = kDefaultOutputLimit) {
  return Command{std::string(kVirshProgram), std::move(args), timeLimit, outputLimit};
}

// How the listing is run, for log lines and error texts.
inline constexpr std::string_view kVirshListCommand = "virsh list --all --uuid --name";

// A virsh that never returns would stall the collector for good while
// heartbeats keep carrying an ever older inventory, so every run is bounded.
// A minute is far beyond any healthy libvirt answer.
inline constexpr std::chrono::nanoseconds kVirshTimeLimit = std::chrono::seconds(60);

}  // namespace kvmd
