// Build-time facts: the version reaches the panel, the commit only the log.
#pragma once

#include <string_view>

namespace kvmd {

extern const std::string_view kVersion;  // "3.0.0", set in the build files
extern const std::string_view kCommit;   // seven hexadecimal digits

}  // namespace kvmd
