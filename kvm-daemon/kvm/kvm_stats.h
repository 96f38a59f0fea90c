// The bulk statistics tool: one run per collection cycle serves all domains.
// COLLECTOR THREAD only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "schema/kvm_stats_document.h"
#include "kvm-daemon/runner/command_runner.h"
#include "kvm-daemon/kvm/kvm_stats_reader.h"

namespace kvmd {

inline constexpr std::string_view kKVMStatsPath = "/usr/bin/kvm-stats";

// A hung tool would stop the collector for good while every heartbeat keeps
// carrying the last inventory as if it were current; bounded like virsh, at
// the limit the tool's own longest run keeps clear of.
inline constexpr std::chrono::nanoseconds kKVMStatsTimeLimit = schema::kToolTimeLimit;

// The variables every program the daemon runs must get so that the tool
// reaches the libvirt virsh reaches. The tool connects as libvirt's API does,
// through LIBVIRT_DEFAULT_URI (libvirt's own default when unset); virsh takes
// VIRSH_DEFAULT_CONNECT_URI first, when it is set and not empty, and an
// operator may have set that one alone, or both to different hosts. Given
// the daemon's VIRSH_DEFAULT_CONNECT_URI (null when unset): LIBVIRT_DEFAULT_URI
// with that URI, or nothing when virsh goes by libvirt's variable as the tool does.
[[nodiscard]] std::vector<std::string> libvirtURIForChildren(const char* virshDefaultURI);

// Runs the tool at `path` (no arguments, no search path) and reads its
// document; logs every failure and returns no document then. A run beyond
// `timeLimit` is killed with everything it started and counts as failed.
[[nodiscard]] std::optional<KVMStatsOutput> getKVMStatsData(
    CommandRunner& runner, std::string_view path = kKVMStatsPath,
    std::chrono::nanoseconds timeLimit = kKVMStatsTimeLimit);

}  // namespace kvmd
