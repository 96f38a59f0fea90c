// Starting a child as every run starts one: its arguments, environment,
// descriptors and signal state. Any thread: each keeps its own descriptor
// actions and shares nothing else, so no lock is taken.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "kvm-daemon/runner/child_kernel.h"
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

// Variables every child gets in place of the daemon's own of the same name,
// each "NAME=value". Called by an entry point before any thread starts and
// before the first run; later calls are not thread-safe.
void setForChildren(std::vector<std::string> entries);

// The daemon's environment as it stands now (tests change PATH between runs),
// minus the variables hidden from children, with the variables set for
// children in place of the daemon's own, and with the C locale: systemd hands
// services the system's locale, and virsh, free and df translate what they
// print ("laufend", "Speicher:"), which the parsers read in English. LC_ALL
// wins over every LC_* and LANG and silences LANGUAGE, so LANG and LANGUAGE
// are left as they are. The entries are pointed at, not copied: the
// environment is not changed while children start. `extra` ("NAME=value", a
// command's own variables) replaces the daemon's variables of those names and
// those set for every child, and must outlive the result.
[[nodiscard]] std::vector<char*> childEnvironment(const std::vector<std::string>& extra = {});

// The child's standard descriptors as the daemon's ends of pipes; -1 puts
// /dev/null there instead (standard input and standard error by default).
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts the child with its descriptors and signal state set up, and records
// it in the live-children table before a terminating signal can be taken in
// this thread (live_children.h); a bounded run's child leads a process group
// of its own, so the limit can end it together with everything it started. A
// set-up failure (or a refusal while too many killed children have not
// ended, or once the children are being ended) is an error; otherwise the
// value is posix_spawn's own result, zero when `pid` names the child. `kernel`
// sweeps the children left behind and is told of each start.
[[nodiscard]] Result<int> spawnChild(const Program& program, std::vector<char*>& argv,
                                     std::vector<char*>& envp, const ChildStdio& stdio,
                                     bool bounded, ChildKernel& kernel, pid_t& pid);

}  // namespace kvmd
