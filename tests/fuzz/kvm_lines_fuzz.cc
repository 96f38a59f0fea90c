// The readers of virsh's line output (the domain listing, dominfo,
// dommemstat, domblklist, domblkstat, domiflist, domifstat), all on every
// input, each checked against its reading rules worked out here with text
// handling of its own.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/numbers.h"
#include "common/text.h"
#include "kvm-daemon/kvm/cpu_usage.h"
#include "kvm-daemon/kvm/domain.h"
#include "kvm-daemon/kvm/virsh_readings.h"
#include "kvm-daemon/virsh/virsh.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using kvmd::fuzz::fieldsOf;
using kvmd::fuzz::linesOf;

std::string_view gInput;

void check(bool ok, std::string_view what) {
  if (!ok) kvmd::fuzz::fail(what, gInput);
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// list --all --uuid --name: "UUID SPACE name" lines, blank lines anywhere
// dropped; the name is the rest of the line, byte for byte; anything else, or
// a UUID seen twice, rejects the whole listing.
void checkDomainList(std::string_view out) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::vector<kvmd::ListedDomain> want;
  std::set<std::string> uuids;
  bool ok = true;
  for (std::string_view line : linesOf(out)) {
    if (line.empty()) continue;
    bool uuid = line.size() >= 36;
    for (size_t i = 0; uuid && i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      uuid = dash ? line[i] == '-' : hex(line[i]);
    }
    if (!uuid || line.size() < 38 || line[36] != ' ' ||
        !uuids.insert(std::string(line.substr(0, 36))).second) {
      ok = false;
      break;
    }
    want.push_back({std::string(line.substr(0, 36)), std::string(line.substr(37))});
  }
  const auto got = kvmd::parseDomainList(out);
  check(got.has_value() == ok, "domain list: accepted or not");
  if (got && ok) check(*got == want, "domain list: domains");
  if (got) {
    for (const auto& d : *got) check(kvmd::isUUID(d.uuid) && !d.name.empty(), "domain list: entry");
  }
}

// dominfo: a line of "Name:", blanks to column 16 and at least one more
// byte names the domain with the rest, byte for byte, and feeds nothing else;
// otherwise the first label a line holds decides what it may feed; a later
// line overwrites an earlier one. A line that starts with "State:" also gives
// the state: the rest of the line, trimmed.
void checkDomInfo(std::string_view out) {
  kvmd::DomInfo want;
  for (std::string_view line : linesOf(out)) {
    const auto f = fieldsOf(line);
    if (line.size() > 16 && line.substr(0, 16) == "Name:           ") {
      want.name = std::string(line.substr(16));
      continue;
    }
    if (line.starts_with("State:")) want.state = std::string(kvmd::trim(line.substr(6)));
    if (contains(line, "Max memory:")) {
      if (f.size() >= 3) {
        if (auto v = kvmd::parseUnsigned(f[2])) want.maxMemory = *v;
      }
    } else if (contains(line, "CPU(s):")) {
      if (f.size() >= 2) {
        if (auto v = kvmd::parseSigned(f[1])) want.vcpus = *v;
      }
    } else if (contains(line, "CPU time:")) {
      if (f.size() >= 3) want.cpuTime = kvmd::parseCPUTime(f[2]);
    }
  }
  const kvmd::DomInfo got = kvmd::parseDomInfo(out);
  check(got.maxMemory == want.maxMemory, "dominfo: max memory");
  check(got.vcpus == want.vcpus, "dominfo: vcpus");
  check(got.cpuTime == want.cpuTime, "dominfo: cpu time");
  check(got.state == want.state, "dominfo: state");
  check(got.name == want.name, "dominfo: name");
}

// dommemstat: the guest's figures (available less unused, "usable" standing
// in while no unused figure is known), trusted only when available is not 0
// and not below unused; and apart from them the first readable "actual".
void checkMemStat(std::string_view out) {
  uint64_t available = 0, unused = 0;
  bool guest = false;
  std::optional<uint64_t> actual;
  for (std::string_view line : linesOf(out)) {
    const auto f = fieldsOf(line);
    if (f.size() < 2) continue;
    const auto v = kvmd::parseUnsigned(f[1]);
    if (!v) continue;
    if (f[0] == "unused") {
      unused = *v;
      guest = true;
    } else if (f[0] == "usable" && unused == 0) {
      unused = *v;
      guest = true;
    } else if (f[0] == "available") {
      available = *v;
      guest = true;
    } else if (f[0] == "actual" && !actual) {
      actual = *v;
    }
  }
  std::optional<uint64_t> inUse;
  if (guest && available != 0 && unused <= available) inUse = available - unused;
  check(kvmd::parseGuestMemoryInUse(out) == inUse, "dommemstat: guest memory in use");
  check(kvmd::parseActualMemory(out) == actual, "dommemstat: actual");
}

// A table's cell as a device name: \x5c stands for a backslash; a cell with
// any other \x escape goes to `escaped` as it is.
void addCell(kvmd::DeviceNames& to, std::string_view cell) {
  std::string name(cell);
  for (size_t at = 0; (at = name.find("\\x5c", at)) != std::string::npos; ++at) {
    name.replace(at, 4, "\\");
  }
  std::string rest(cell);
  // Each \x5c stands in place, so the text around it never joins into a \x.
  for (size_t at = 0; (at = rest.find("\\x5c", at)) != std::string::npos;) rest.replace(at, 4, "_");
  if (rest.find("\\x") != std::string::npos) {
    to.escaped.emplace_back(cell);
  } else {
    to.names.push_back(name);
  }
}

void checkListings(std::string_view out) {
  kvmd::DeviceNames targets, names;
  for (std::string_view line : linesOf(out)) {
    const auto f = fieldsOf(line);
    if (f.size() >= 3 && f[0] != "Type" && f[0] != "-" && f[2] != "-") addCell(targets, f[2]);
    // A lone run of two or more dashes is the table's rule, not an interface.
    const bool rule = f.size() == 1 && f[0].size() >= 2 && f[0] == std::string(f[0].size(), '-');
    if (!f.empty() && f[0] != "Interface" && f[0] != "-" && !rule) addCell(names, f[0]);
  }
  const kvmd::DeviceNames gotTargets = kvmd::parseBlockTargets(out);
  const kvmd::DeviceNames gotNames = kvmd::parseInterfaceNames(out);
  check(gotTargets.names == targets.names && gotTargets.escaped == targets.escaped,
        "domblklist: targets");
  check(gotNames.names == names.names && gotNames.escaped == names.escaped, "domiflist: names");
}

// domblkstat and domifstat: "KEY VALUE" where the key holds the counter's
// name, or virsh's own "DEVICE KEY VALUE" whatever the device is named;
// unreadable values add nothing and the sums wrap around.
void checkCounters(std::string_view out, std::string_view first, std::string_view second) {
  kvmd::CounterSums want;
  auto add = [](uint64_t& sum, std::string_view v) {
    if (auto n = kvmd::parseUnsigned(v)) sum += *n;
  };
  for (std::string_view line : linesOf(out)) {
    const auto f = fieldsOf(line);
    if (f.size() == 2 && contains(f[0], first)) {
      add(want.first, f[1]);
    } else if (f.size() == 2 && contains(f[0], second)) {
      add(want.second, f[1]);
    } else if (f.size() >= 3 && f[1] == first) {
      add(want.first, f[2]);
    } else if (f.size() >= 3 && f[1] == second) {
      add(want.second, f[2]);
    }
  }
  const kvmd::CounterSums got = kvmd::sumCounters(out, first, second);
  check(got.first == want.first && got.second == want.second,
        "counters " + std::string(first) + "/" + std::string(second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  gInput = out;
  checkDomainList(out);
  checkDomInfo(out);
  checkMemStat(out);
  checkListings(out);
  checkCounters(out, "rd_bytes", "wr_bytes");
  checkCounters(out, "rx_bytes", "tx_bytes");
  return 0;
}
