// The statistics tool's document, read in one pass under the daemon's reading
// rules. Pure: nothing here runs a program. Called on the statistics
// tool's thread (kvm_stats.h); it keeps no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "schema/kvm_stats_document.h"

namespace kvmd {

// A figure the document held that cannot be: a negative percentage or rate,
// a percentage above 100, a rate above 10 Tbit/s, or one that is not finite.
struct ImpossibleFigure {
  std::string vm;          // the entry's "vm"
  std::string_view field;  // "cpu_percent", "rx_bps", ...
  double value = 0;
};

// The tool's whole document.
struct KVMStatsDocument {
  std::string timestamp;                    // "timestamp", not used
  int64_t intervalSeconds = 0;              // "interval_seconds", not used
  std::vector<schema::StatsEntry> results;  // "results", in the tool's order
  // The figures left out of their entries because they cannot be, in the
  // document's order: what the reader of the document warns about.
  std::vector<ImpossibleFigure> leftOut;
};

// Reads the tool's output under its reading rules; one bad value anywhere
// rejects the whole document. A figure that cannot be is no bad document: it
// is left out of its entry, as if the tool had not given it (never clamped),
// and listed in `leftOut`.
[[nodiscard]] Result<KVMStatsDocument> parseKVMStatsDocument(std::string_view text);

}  // namespace kvmd
