// Which libvirt the daemon's virsh and statistics tool reach: the same one
// whichever variable names it, and when the environment names none, told once
// at start-up. MAIN THREAD, at start-up.
//
// Neither names a connection of its own, so LIBVIRT_DEFAULT_URI (or virsh's
// VIRSH_DEFAULT_CONNECT_URI) picks it, and without them libvirt's default
// does: the host's libvirt for root, but for any other user that user's own
// session, a private libvirt holding none of the host's domains. The children
// are kept from starting one (LIBVIRT_AUTOSTART=0), so their runs fail
// rather than report an empty host; this says why, and what to set.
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

// The variables every program the daemon runs must get so that virsh and the
// statistics tool reach the same libvirt. The tool connects as libvirt's API
// does, through LIBVIRT_DEFAULT_URI; virsh takes VIRSH_DEFAULT_CONNECT_URI
// first, when it is set and not empty, and an operator may have set that one
// alone, or both to different hosts. LIBVIRT_DEFAULT_URI with virsh's URI
// then; nothing when virsh goes by libvirt's variable as the tool does.
[[nodiscard]] std::vector<std::string> sameLibvirtForChildren(const EnvLookup& env);

}  // namespace kvmd
