// The statistics tool's entries of one cycle, found by domain. COLLECTOR
// THREAD only.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kvm-daemon/kvm/kvm_stats_reader.h"

namespace kvmd {

// An entry that carries a UUID belongs to the domain of that UUID and to no
// other, whatever its name: a domain destroyed and defined anew under its old
// name between the tool's two samples leaves two entries of one name, each
// its own domain's. An entry without a UUID (an older or another tool) is
// found by its name, byte for byte. Of two entries for one UUID, or two
// without one for one name, the later one counts.
class KVMStatsMap {
 public:
  KVMStatsMap() = default;
  explicit KVMStatsMap(std::vector<schema::StatsEntry> entries);

  // The entry of the domain with this UUID and name, or nullptr.
  [[nodiscard]] const schema::StatsEntry* find(std::string_view uuid, std::string_view name) const;

 private:
  std::vector<schema::StatsEntry> entries_;
  // Indexes into entries_. UUIDs are held in lower case: libvirt reads their
  // hexadecimal digits in either.
  std::unordered_map<std::string, size_t> byUUID_;
  std::unordered_map<std::string, size_t> byName_;
};

}  // namespace kvmd
