/*
 * Indexes the entries by position once, at construction, so that a lookup takes at most two hash
 * probes.
 */
#include "kvm-daemon/kvm/kvm_stats_map.h"

#include <utility>

#include "common/text.h"

namespace kvmd {

KVMStatsMap::KVMStatsMap(std::vector<schema::StatsEntry> entries) : entries_(std::move(entries)) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    const schema::StatsEntry& e = entries_[i];
    if (e.uuid.empty()) {
      // Overwriting makes the later index win; emplace would keep the first.
      byName_.insert_or_assign(e.vm, i);
    } else {
      byUUID_.insert_or_assign(asciiLower(e.uuid), i);
    }
  }
}

const schema::StatsEntry* KVMStatsMap::find(std::string_view uuid, std::string_view name) const {
  // The returned pointer aims into entries_, so it is valid only while that vector lives.
  if (auto it = byUUID_.find(asciiLower(uuid)); it != byUUID_.end()) return &entries_[it->second];
  if (auto it = byName_.find(std::string(name)); it != byName_.end()) return &entries_[it->second];
  return nullptr;
}

}  // namespace kvmd
