// Whether the CA bundle and folders the operator named for TLS (SSL_CERT_FILE,
// SSL_CERT_DIR) can be read by the user the daemon runs as, told once at
// start-up. MAIN THREAD, at start-up.
//
// A named path that cannot be read is still handed to TLS, so that each
// failed heartbeat names it; but TLS's own words ("error setting certificate
// file", or only "self-signed certificate" for a folder it cannot see) do not
// say why. A bundle left root's own (mode 0600) after the daemon stopped
// running as root, or a folder under /root, which the unit hides, are the
// usual causes.
#pragma once

#include <string>
#include <vector>

#include "kvm-daemon/main/config.h"

namespace kvmd {

// One warning line for each path named by SSL_CERT_FILE (a file) or
// SSL_CERT_DIR (folders, ':' between them; empty parts are skipped) that
// this process cannot read, in that order; none when all can be read or
// neither is set. `user` is the name the lines give.
[[nodiscard]] std::vector<std::string> unreadableTrustPathWarnings(const std::string& user,
                                                                   const EnvLookup& env);

// Logs those warnings for this process.
void warnAboutUnreadableTrustPaths();

}  // namespace kvmd
