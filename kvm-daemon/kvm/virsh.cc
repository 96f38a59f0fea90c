/*
 * Builds virsh's argument lists, which all pass through one helper that applies the time limit,
 * and reads the domain listing strictly. The UUIDs that parseDomainList accepts are the ones to
 * hand to the per-domain methods, whose output is returned unparsed.
 */
#include "kvm-daemon/kvm/virsh.h"

#include <unordered_set>
#include <utility>

#include "kvm-daemon/common/go_format.h"
#include "kvm-daemon/common/text.h"

namespace kvmd {

Result<std::string> Virsh::run(std::vector<std::string> args) {
  return runner_.run(Command{std::string(kVirshProgram), std::move(args), timeLimit_});
}

Result<std::string> Virsh::list() { return run({"list", "--all", "--uuid", "--name"}); }

Result<std::string> Virsh::domState(const std::string& uuid) { return run({"domstate", uuid}); }

Result<std::string> Virsh::dumpXML(const std::string& uuid) { return run({"dumpxml", uuid}); }

Result<std::string> Virsh::domInfo(const std::string& uuid) { return run({"dominfo", uuid}); }

Result<std::string> Virsh::domMemStat(const std::string& uuid) { return run({"dommemstat", uuid}); }

Result<std::string> Virsh::domBlkList(const std::string& uuid) {
  return run({"domblklist", uuid, "--details"});
}

Result<std::string> Virsh::domBlkStat(const std::string& uuid, const std::string& target) {
  return run({"domblkstat", uuid, target});
}

Result<std::string> Virsh::domIfList(const std::string& uuid) { return run({"domiflist", uuid}); }

Result<std::string> Virsh::domIfStat(const std::string& uuid, const std::string& iface) {
  return run({"domifstat", uuid, iface});
}

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Each dash follows a group: 8 digits put the first at index 8, and groups of four put the
    // others at 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

Result<std::vector<ListedDomain>> parseDomainList(std::string_view out) {
  std::vector<ListedDomain> domains;
  // Compares UUIDs as text, so the same one in another letter case would not count as a duplicate.
  std::unordered_set<std::string_view> seen;
  size_t lineNo = 0;
  bool blankSeen = false;
  for (std::string_view line : splitLines(out)) {
    ++lineNo;
    if (line.empty()) {
      blankSeen = true;
      continue;
    }
    // virsh ends its listing with a blank line; a domain after one would
    // mean a name holding line breaks.
    const bool readable = !blankSeen && line.size() > 37 && isUUID(line.substr(0, 36)) &&
                          line[36] == ' ';
    // A readable line has at least 38 characters: 36 of UUID, the space at index 36 and one of
    // name. The length is tested first, which keeps line[36] within bounds.
    if (!readable) {
      return std::unexpected(Error("line " + std::to_string(lineNo) +
                                   " is not a UUID and a name: " + quote(line)));
    }
    const std::string_view uuid = line.substr(0, 36);
    if (!seen.insert(uuid).second) {
      return std::unexpected(Error("UUID " + std::string(uuid) + " listed twice"));
    }
    // Only the one separating space is dropped: a UUID followed by two spaces and "lead" gives the
    // name " lead".
    domains.push_back(ListedDomain{std::string(uuid), std::string(line.substr(37))});
  }
  // Empty output or blank lines alone give an empty list, not an error.
  return domains;
}

}  // namespace kvmd
