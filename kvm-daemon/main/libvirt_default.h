// Which libvirt the daemon's virsh and statistics tool reach: the libvirt
// rules every child gets (no libvirt started for it, the same URI for both),
// and the warning when the environment names none. MAIN THREAD, at start-up.
//
// Neither program names a connection of its own, so LIBVIRT_DEFAULT_URI (or
// virsh's VIRSH_DEFAULT_CONNECT_URI) picks it, and without them libvirt's
// default does: the host's libvirt for root, but for any other user that
// user's own session, holding none of the host's domains.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvm-daemon/main/config.h"

namespace kvmd {

// The warning for a daemon running as `user` (a name, or "uid N"), or nothing
// when it runs as root or the environment names a connection (unset and
// empty are the same).
[[nodiscard]] std::optional<std::string> unnamedLibvirtWarning(bool root, std::string_view user,
                                                               const EnvLookup& env);

// Logs that warning for this process, when there is one.
void warnWhenNoLibvirtIsNamed();

// The libvirt rules for every program the daemon runs, as variables set for
// every child: virsh and the statistics tool reach the same libvirt, and
// never one started on their behalf. LIBVIRT_AUTOSTART=0 always: a user other
// than root that names no libvirt would otherwise have virsh start a private
// libvirt daemon of its own (an empty "host", status 0); with it, the run
// fails. And the URI handed on: the tool connects as libvirt's API does,
// through LIBVIRT_DEFAULT_URI; virsh takes VIRSH_DEFAULT_CONNECT_URI first,
// when it is set and not empty, and an operator may have set that one alone,
// or both to different hosts. LIBVIRT_DEFAULT_URI with virsh's URI then;
// nothing more when virsh goes by libvirt's variable as the tool does.
[[nodiscard]] std::vector<std::string> sameLibvirtForChildren(const EnvLookup& env);

}  // namespace kvmd
