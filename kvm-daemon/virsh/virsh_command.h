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

// The kept session: virsh with no command, reading one command line after
// another on its standard input, each exchange bounded by `timeLimit`. An
// interactive virsh keeps a history of the commands it read (UUIDs, device
// names) and writes it under the user's cache directory when it ends: the
// daemon keeps nothing on disk, so that directory is one no file can be made
// in (its "history" cannot be created even by root, wherever HOME points or
// when the user has none), and the history it keeps in memory holds no line.
// Its line editor reads no init file and knows no terminal, so it draws the
// same way wherever the daemon was started (the reading does not depend on
// how it draws: see virsh_sections.h).
[[nodiscard]] inline Command virshSessionCommand(std::chrono::nanoseconds timeLimit) {
  Command c = virshCommand({}, timeLimit);
  c.environment = {"XDG_CACHE_HOME=/dev/null", "VIRSH_HISTSIZE=0", "INPUTRC=/dev/null",
                   "TERM=dumb"};
  return c;
}

// How log lines and error texts name the listing.
inline constexpr std::string_view kVirshListCommand = "virsh list --all --uuid --name";

// A virsh that never returns would stall the collector for good while
// heartbeats keep carrying an ever older inventory, so every run is bounded.
// A minute is far beyond any healthy libvirt answer.
inline constexpr std::chrono::nanoseconds kVirshTimeLimit = std::chrono::seconds(60);

}  // namespace kvmd
