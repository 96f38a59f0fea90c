// The one document the tool prints: the form the daemon's statistics reader
// accepts (schema/kvm_stats_document.h; the daemon reads it back as its
// KVMStatsDocument), written with the shared JSON writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/wall_time.h"
#include "kvm-stats/figures.h"

namespace kvmd::stats {

struct Document {
  WallTime timestamp{};         // when the second sample was taken
  int64_t intervalSeconds = 0;  // the interval asked for
  std::vector<StatsEntry> results;
};

// {"timestamp":"...","interval_seconds":1,"results":[{"vm":..,"status":..,
// "uuid":..,"cpu_percent":..,...}]}: one line, an absent figure's key left out.
[[nodiscard]] Result<std::string> writeDocument(const Document& doc);

}  // namespace kvmd::stats
