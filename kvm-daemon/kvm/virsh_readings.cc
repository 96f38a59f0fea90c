#include "kvm-daemon/kvm/virsh_readings.h"

#include "common/numbers.h"
#include "common/text.h"
#include "schema/guest_memory.h"

namespace kvmd {

std::optional<uint64_t> parseGuestMemoryInUse(std::string_view out) {
  schema::GuestMemory m;
  for (std::string_view line : splitLines(out)) {
    auto fields = splitFields(line);
    if (fields.size() < 2) continue;
    auto value = parseUnsigned(fields[1]);
    if (!value) continue;
    // A later line overwrites an earlier one; "usable" counts only while it
    // would stand in for "unused", so a later "unused" line takes its place.
    if (fields[0] == "unused") {
      m.unused = *value;
      m.usable.reset();
    } else if (fields[0] == "usable") {
      if (schema::guestFreeKiB(m) == 0) m.usable = *value;
    } else if (fields[0] == "available") {
      m.available = *value;
    }
  }
  return schema::guestMemoryInUseKiB(m);
}

std::optional<uint64_t> parseActualMemory(std::string_view out) {
  for (std::string_view line : splitLines(out)) {
    auto fields = splitFields(line);
    if (fields.size() < 2 || fields[0] != "actual") continue;
    if (auto value = parseUnsigned(fields[1])) return *value;
  }
  return std::nullopt;
}

std::vector<std::string> parseBlockTargets(std::string_view out) {
  std::vector<std::string> targets;
  for (std::string_view line : splitLines(out)) {
    auto fields = splitFields(line);
    if (fields.size() < 2 || fields[0] == "Type" || fields[0] == "-") continue;
    if (fields.size() < 3 || fields[2] == "-") continue;
    targets.emplace_back(fields[2]);
  }
  return targets;
}

// virsh rules its table's heading off with a line of dashes: one field, and
// no interface of that name exists to be asked about.
bool isRule(const std::vector<std::string_view>& fields) {
  return fields.size() == 1 && fields[0].size() > 1 &&
         fields[0].find_first_not_of('-') == std::string_view::npos;
}

std::vector<std::string> parseInterfaceNames(std::string_view out) {
  std::vector<std::string> names;
  for (std::string_view line : splitLines(out)) {
    auto fields = splitFields(line);
    if (fields.empty() || fields[0] == "Interface" || fields[0] == "-" || isRule(fields)) continue;
    names.emplace_back(fields[0]);
  }
  return names;
}

CounterSums sumCounters(std::string_view out, std::string_view firstKey,
                        std::string_view secondKey) {
  CounterSums sums;
  auto add = [](uint64_t& sum, std::string_view field) {
    if (auto value = parseUnsigned(field)) sum += *value;
  };
  for (std::string_view line : splitLines(out)) {
    auto fields = splitFields(line);
    if (fields.size() < 2) continue;
    if (fields[0].find(firstKey) != std::string_view::npos) {
      add(sums.first, fields[1]);
    } else if (fields[0].find(secondKey) != std::string_view::npos) {
      add(sums.second, fields[1]);
    } else if (fields.size() >= 3 && fields[1] == firstKey) {
      // virsh itself prints "DEVICE KEY VALUE" (vda rd_bytes 4096).
      add(sums.first, fields[2]);
    } else if (fields.size() >= 3 && fields[1] == secondKey) {
      add(sums.second, fields[2]);
    }
  }
  return sums;
}

}  // namespace kvmd
