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

namespace {

// Adds a name as a table cell shows it: with its backslashes back, or kept
// apart when virsh escaped anything else.
void addDevice(DeviceNames& devices, std::string_view cell) {
  constexpr std::string_view kBackslash = "\\x5c";
  std::string name;
  for (size_t i = 0; i < cell.size(); ++i) {
    if (cell.substr(i, 2) != "\\x") {
      name += cell[i];
    } else if (cell.substr(i, kBackslash.size()) == kBackslash) {
      name += '\\';
      i += kBackslash.size() - 1;
    } else {
      devices.escaped.emplace_back(cell);
      return;
    }
  }
  devices.names.push_back(std::move(name));
}

// virsh rules its table's heading off with a line of dashes: one field, and
// no interface of that name exists to be asked about.
bool isRule(const std::vector<std::string_view>& fields) {
  return fields.size() == 1 && fields[0].size() > 1 &&
         fields[0].find_first_not_of('-') == std::string_view::npos;
}

}  // namespace

DeviceNames parseBlockTargets(std::string_view out) {
  DeviceNames targets;
  for (std::string_view line : splitLines(out)) {
    auto fields = splitFields(line);
    if (fields.size() < 2 || fields[0] == "Type" || fields[0] == "-") continue;
    if (fields.size() < 3 || fields[2] == "-") continue;
    addDevice(targets, fields[2]);
  }
  return targets;
}

DeviceNames parseInterfaceNames(std::string_view out) {
  DeviceNames names;
  for (std::string_view line : splitLines(out)) {
    auto fields = splitFields(line);
    if (fields.empty() || fields[0] == "Interface" || fields[0] == "-" || isRule(fields)) continue;
    addDevice(names, fields[0]);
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
    if (fields.size() == 2) {
      // "KEY VALUE": the key holds the counter's name (vda.rd_bytes 4096).
      if (fields[0].find(firstKey) != std::string_view::npos) {
        add(sums.first, fields[1]);
      } else if (fields[0].find(secondKey) != std::string_view::npos) {
        add(sums.second, fields[1]);
      }
    } else if (fields.size() >= 3) {
      // virsh itself prints "DEVICE KEY VALUE" (vda rd_bytes 4096). The first
      // column is the device's name, which the guest's owner chose: an
      // interface named tx_bytes0 says nothing about which counter follows.
      if (fields[1] == firstKey) {
        add(sums.first, fields[2]);
      } else if (fields[1] == secondKey) {
        add(sums.second, fields[2]);
      }
    }
  }
  return sums;
}

}  // namespace kvmd
