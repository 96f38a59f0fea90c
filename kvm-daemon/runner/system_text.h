// The system's texts for error numbers, signals and wait statuses, worded as
// the runner's messages read them ("no such file or directory", "signal:
// killed", "exit status 3").
#pragma once

#include <string>

#include "common/error.h"

namespace kvmd {

// strerrordesc_np's and sigdescr_np's descriptions with a lower-case first
// letter; they come from static tables, unlike strerror's and strsignal's,
// which may fill a shared buffer: both threads call these.
[[nodiscard]] std::string errnoText(int err);
[[nodiscard]] std::string signalText(int sig);

// How a child ended, from its wait status: "exit status 3", "signal: killed".
[[nodiscard]] std::string statusText(int status);
// The same as the error of a failed run: of kind kExitStatus or kSignal.
[[nodiscard]] Error statusError(int status);

}  // namespace kvmd
