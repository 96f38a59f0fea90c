// One entry of the statistics tool's document, figures absent, for tests of
// the tool's writer and of the daemon's reading of it.
#pragma once

#include <string>
#include <utility>

#include "schema/kvm_stats_document.h"

namespace kvmd::test {

inline schema::StatsEntry statsEntry(std::string vm, std::string status, std::string uuid = "") {
  schema::StatsEntry e;
  e.vm = std::move(vm);
  e.status = std::move(status);
  e.uuid = std::move(uuid);
  return e;
}

}  // namespace kvmd::test
