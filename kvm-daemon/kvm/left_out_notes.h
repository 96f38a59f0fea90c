// What an operator is told about figures a domain's record goes without: a
// counter or definition whose run of its own ended with an exit status is
// left out as the panel expects (the counter adds nothing, the definition is
// empty), silently on the wire. The log says so once when a domain's kind of
// figure starts being left out, and once when it comes back, never every
// cycle. Kept across cycles by the COLLECTOR THREAD only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace kvmd {

// The kinds of figure a record can go without.
enum class Figure { kDefinition, kDiskCounters, kNetworkCounters };

// One domain of a stored cycle: each kind of figure its record went without,
// with the first error that left it out.
struct LeftOutFigures {
  std::string uuid;
  std::string name;
  std::map<Figure, Error> figures;
};

class LeftOutNotes {
 public:
  // Takes the domains of a cycle that was stored: "⚠️  VM web1: disk counters
  // left out: exit status 1" for a kind of figure newly left out, "✅ VM web1:
  // disk counters back" for one that was left out last time and is not now.
  // A domain not in the cycle is forgotten.
  void update(const std::vector<LeftOutFigures>& cycle);

 private:
  std::map<std::string, std::vector<Figure>> leftOut_;  // by UUID
};

}  // namespace kvmd
