/*
 * Turns the text of one bulk statistics call into byte counters by domain name.
 * parseDomainCounters opens a RecordReading at each record line and passes the field lines below
 * it to takeField, which files them by device index. Records are judged after all the text is
 * read, because a repeat further down can void an earlier one. Those that remain have their maps
 * flattened into vectors in index order. tablePrintedEscaped works apart from this, on a single
 * device name.
 */
#include "kvm-daemon/kvm/bulk_counters.h"

#include <map>
#include <set>
#include <utility>

#include "common/numbers.h"
#include "common/text.h"

namespace kvmd {
namespace {

constexpr std::string_view kHeaderOpen = "Domain: '";
constexpr std::string_view kFieldIndent = "  ";

// One record's devices as they come, by index.
struct RecordReading {
  std::string name;
  std::map<uint64_t, DeviceCounters> disks;
  std::map<uint64_t, DeviceCounters> interfaces;
  std::set<std::string, std::less<>> keys;
  bool twice = false;
  bool disksCounted = false;
  bool interfacesCounted = false;
};

// "block.N.rd.bytes" or "net.N.name": the family, the index and the rest.
struct FieldName {
  std::string_view family;
  uint64_t index = 0;
  std::string_view rest;
};

// "block.0.rd.bytes" splits into "block", 0 and "rd.bytes". "block.count" has a single dot and
// gives nothing, as does an index that is not a number. The views point into key.
std::optional<FieldName> splitField(std::string_view key) {
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const size_t dot2 = key.find('.', dot + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  auto index = parseUnsigned(key.substr(dot + 1, dot2 - dot - 1));
  if (!index) return std::nullopt;
  return FieldName{key.substr(0, dot), *index, key.substr(dot2 + 1)};
}

void takeField(RecordReading& r, std::string_view key, std::string_view value) {
  // Every key is remembered, also those not used below, so a repeated "block.0.path" voids the
  // record too.
  if (!r.keys.emplace(key).second) {
    r.twice = true;
    return;
  }
  if (key == "block.count") r.disksCounted = true;
  if (key == "net.count") r.interfacesCounted = true;
  auto field = splitField(key);
  if (!field) return;
  std::string_view firstKey, secondKey;
  std::map<uint64_t, DeviceCounters>* devices = nullptr;
  if (field->family == "block") {
    devices = &r.disks;
    firstKey = "rd.bytes";
    secondKey = "wr.bytes";
  } else if (field->family == "net") {
    devices = &r.interfaces;
    firstKey = "rx.bytes";
    secondKey = "tx.bytes";
  } else {
    return;
  }
  if (field->rest == "name") {
    (*devices)[field->index].name = std::string(value);
  } else if (field->rest == firstKey) {
    // An unreadable value leaves the counter unset and does not by itself create the device.
    if (auto v = parseUnsigned(value)) (*devices)[field->index].first = *v;
  } else if (field->rest == secondKey) {
    if (auto v = parseUnsigned(value)) (*devices)[field->index].second = *v;
  }
}

}  // namespace

std::unordered_map<std::string, DomainCounters> parseDomainCounters(std::string_view out) {
  std::vector<RecordReading> records;
  for (std::string_view line : splitLines(out)) {
    // The opening text itself ends in a quote, so without the length check a bare "Domain: '"
    // would pass, and the name's length would wrap below zero.
    if (line.starts_with(kHeaderOpen) && line.size() > kHeaderOpen.size() && line.back() == '\'') {
      records.push_back(RecordReading{
          .name = std::string(line.substr(kHeaderOpen.size(),
                                          line.size() - kHeaderOpen.size() - 1))});
      continue;
    }
    if (records.empty() || !line.starts_with(kFieldIndent)) continue;
    const std::string_view field = line.substr(kFieldIndent.size());
    // The first '=' separates, so a value may hold more of them.
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    takeField(records.back(), field.substr(0, eq), field.substr(eq + 1));
  }
  std::unordered_map<std::string, DomainCounters> byName;
  std::set<std::string> twice;
  for (RecordReading& r : records) {
    if (twice.contains(r.name)) continue;
    // Erasing alone is not enough: a third record of the same name would be accepted again, hence
    // the set of names.
    if (r.twice || byName.contains(r.name)) {
      byName.erase(r.name);
      twice.insert(r.name);
      continue;
    }
    DomainCounters counters{.disksCounted = r.disksCounted,
                            .interfacesCounted = r.interfacesCounted};
    for (auto& [index, d] : r.disks) counters.disks.push_back(std::move(d));
    for (auto& [index, d] : r.interfaces) counters.interfaces.push_back(std::move(d));
    byName.emplace(std::move(r.name), std::move(counters));
  }
  return byName;
}

std::optional<std::string> tablePrintedEscaped(std::string_view name) {
  std::string printed;
  bool escaped = false;
  // Bytes are read as unsigned, since a signed char could not reach 0x80.
  for (unsigned char c : name) {
    if (c >= 0x80 || c < 0x20 || c == 0x7f) {
      printed += "\\xff";
      escaped = true;
    } else if (c == '\\') {
      printed += "\\x5c";
    } else {
      printed += static_cast<char>(c);
    }
  }
  // Backslashes alone do not count: "a\b" gives nothing, though its backslash was rewritten in
  // printed.
  if (!escaped) return std::nullopt;
  return printed;
}

}  // namespace kvmd
