// Starting a child as every run starts one: its arguments, its environment,
// its descriptors (stdin from /dev/null, stdout onto the run's pipe, stderr
// onto /dev/null, nothing beyond 0-2) and its signal state. Each thread keeps
// its own set of descriptor actions from run to run and shares nothing else,
// so the collector thread and the heartbeat thread spawn side by side without
// a lock.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "kvm-daemon/runner/command.h"

namespace kvmd {

// How the program is found: by the child's own search, or at a path known here.
struct Program {
  std::string path;
  bool childSearches = false;
};

// The program name and the command's arguments, as posix_spawn takes them;
// they point into `cmd`, which must outlive them.
[[nodiscard]] std::vector<char*> childArguments(const Command& cmd);

// Names the variables no child may see (the panel's key and URL, whose
// user-info may hold a password). Called by an entry point before any thread
// starts and before the first run; later calls are not thread-safe.
void hideFromChildren(std::vector<std::string> names);

// The daemon's environment as it stands now (tests change PATH between runs),
// minus the variables hidden from children, and with the C locale: systemd hands services
// the system's locale, and virsh, free and df translate what they print
// ("laufend", "Speicher:"), which the parsers read in English. LC_ALL wins
// over every LC_* and LANG and silences LANGUAGE, so LANG and LANGUAGE are
// left as they are. And with LIBVIRT_AUTOSTART=0: a user other than root
// that names no libvirt would otherwise have virsh start a private libvirt
// daemon of its own (an empty "host", status 0); with it, the run fails. The
// entries are pointed at, not copied: the environment is not changed while
// children start.
[[nodiscard]] std::vector<char*> childEnvironment();

// Starts the child with its descriptors and signal state set up; a bounded
// run's child leads a process group of its own, so the limit can end it
// together with everything it started. A set-up failure (or a refusal while
// too many killed children have not ended) is an error; otherwise the value
// is posix_spawn's own result, zero when `pid` names the child.
[[nodiscard]] Result<int> spawnChild(const Program& program, std::vector<char*>& argv,
                                     std::vector<char*>& envp, int outWrite, bool bounded,
                                     pid_t& pid);

}  // namespace kvmd
