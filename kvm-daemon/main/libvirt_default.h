// Which libvirt the daemon's virsh and statistics tool reach when the
// environment names none: told once at start-up, by the MAIN THREAD.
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

#include "kvm-daemon/main/config.h"

namespace kvmd {

// The warning for a daemon running as `user` (a name, or "uid N"), or nothing
// when it runs as root or the environment names a connection (unset and
// empty are the same).
[[nodiscard]] std::optional<std::string> unnamedLibvirtWarning(bool root, std::string_view user,
                                                               const EnvLookup& env);

// Logs that warning for this process, when there is one.
void warnWhenNoLibvirtIsNamed();

}  // namespace kvmd
