#include "kvm-daemon/kvm/fallback_probes.h"

#include "common/numbers.h"
#include "common/text.h"

namespace kvmd {

std::optional<uint64_t> parseGuestMemoryInUse(std::string_view out) {
  uint64_t available = 0;
  uint64_t unused = 0;
  bool hasGuestStats = false;
  for (std::string_view line : splitLines(out)) {
    auto fields = splitFields(line);
    if (fields.size() < 2) continue;
    auto value = parseUnsigned(fields[1]);
    if (!value) continue;
    if (fields[0] == "unused") {
      unused = *value;
      hasGuestStats = true;
    } else if (fields[0] == "usable") {
      // "usable" stands in for "unused" only while no "unused" figure is known.
      if (unused == 0) {
        unused = *value;
        hasGuestStats = true;
      }
    } else if (fields[0] == "available") {
      available = *value;
      hasGuestStats = true;
    }
  }
  // More unused than available is no figure to trust (the difference would
  // wrap around to an absurd size); the caller then asks for "actual".
  if (!hasGuestStats || available == 0 || unused > available) return std::nullopt;
  return available - unused;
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
