/*
 * Turns two forms of libvirt data into the sampler's own types. A bulk record's typed parameters
 * are indexed by key and copied into a DomainSample, with a flag for each group found; the sampler
 * uses those flags to decide which per-domain calls are still needed. For such calls, a small text
 * scan of the domain's XML, not a full parser, picks out the names of disks and interfaces. The
 * helpers return views into their input, while the results handed to callers own their strings.
 */
#include "kvm-stats/stats_record.h"

#include <charconv>
#include <unordered_map>

namespace kvmd::stats {
namespace {

// The sampler and readStatsRecord cast libvirt's state number straight to DomainState, so the
// values must agree; a mismatch in one of these stops the build.
static_assert(static_cast<int>(DomainState::kRunning) == VIR_DOMAIN_RUNNING);
static_assert(static_cast<int>(DomainState::kPaused) == VIR_DOMAIN_PAUSED);
static_assert(static_cast<int>(DomainState::kShutOff) == VIR_DOMAIN_SHUTOFF);
static_assert(static_cast<int>(DomainState::kPMSuspended) == VIR_DOMAIN_PMSUSPENDED);

// Counters arrive as unsigned long long, counts as unsigned int; a signed or
// negative value from some driver is read where it makes sense.
std::optional<uint64_t> unsignedValue(const virTypedParameter& p) {
  switch (p.type) {
    case VIR_TYPED_PARAM_UINT: return p.value.ui;
    case VIR_TYPED_PARAM_ULLONG: return p.value.ul;
    case VIR_TYPED_PARAM_INT:
      if (p.value.i >= 0) return static_cast<uint64_t>(p.value.i);
      return std::nullopt;
    case VIR_TYPED_PARAM_LLONG:
      if (p.value.l >= 0) return static_cast<uint64_t>(p.value.l);
      return std::nullopt;
    // Doubles, booleans and strings count as no value, just like a missing key.
    default: return std::nullopt;
  }
}

// An index over the record's parameters. Keys and values point into the caller's array, which must
// outlive it. When a key occurs twice the first one wins, since emplace does not replace.
class Params {
 public:
  Params(const virTypedParameter* params, int count) {
    byKey_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) byKey_.emplace(std::string_view(params[i].field), &params[i]);
  }
  bool has(std::string_view key) const { return byKey_.contains(key); }
  std::optional<uint64_t> number(std::string_view key) const {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return std::nullopt;
    return unsignedValue(*it->second);
  }
  std::string text(std::string_view key) const {
    auto it = byKey_.find(key);
    if (it == byKey_.end() || it->second->type != VIR_TYPED_PARAM_STRING ||
        it->second->value.s == nullptr) {
      return {};
    }
    return it->second->value.s;
  }

 private:
  std::unordered_map<std::string_view, const virTypedParameter*> byKey_;
};

// Builds the key of one device's figure: "net", 0 and "rx.bytes" give "net.0.rx.bytes". The
// largest uint64_t has 20 digits, so the 24-byte buffer always suffices and ec needs no check.
std::string indexed(std::string_view group, uint64_t i, std::string_view leaf) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, i);
  std::string key(group);
  key += '.';
  key.append(digits, end);
  key += '.';
  key += leaf;
  return key;
}

// A device count far beyond any domain's is a corrupt record, not a loop to run.
constexpr uint64_t kMaxDevices = 4096;

}  // namespace

// One key decides for each group whether it is present. Fields of an absent group are left as they
// were, for the sampler to fill by other calls.
RecordGroups readStatsRecord(const virTypedParameter* params, int count, DomainSample& s) {
  Params p(params, count);
  RecordGroups g;

  if (auto v = p.number("state.state")) {
    g.state = true;
    s.state = static_cast<DomainState>(*v);
  }
  if (auto v = p.number("cpu.time")) {
    g.cpu = true;
    s.cpuTimeNs = v;
  }
  // The current size alone marks the group as present. The other four are assigned even when
  // absent, so a record without them leaves them unset, and the sampler will not ask for them
  // again.
  if (auto v = p.number("balloon.current")) {
    g.balloon = true;
    s.balloonCurrentKiB = v;
    s.maxMemoryKiB = p.number("balloon.maximum");
    s.availableKiB = p.number("balloon.available");
    s.unusedKiB = p.number("balloon.unused");
    s.usableKiB = p.number("balloon.usable");
  }
  if (auto v = p.number("vcpu.current")) {
    g.vcpu = true;
    s.vcpus = v;
  }
  if (auto n = p.number("net.count")) {
    // Set before the count is checked: a count of 100000 marks the group as present but leaves the
    // interfaces unset, so they read as unknown and no per-domain calls are made for them.
    g.net = true;
    if (*n <= kMaxDevices) {
      std::vector<InterfaceCounters> ifs;
      ifs.reserve(*n);
      for (uint64_t i = 0; i < *n; ++i) {
        // An entry is added even when its keys are missing, so the list is as long as the count
        // and a missing counter stays distinct from a zero.
        ifs.push_back({p.text(indexed("net", i, "name")), p.number(indexed("net", i, "rx.bytes")),
                       p.number(indexed("net", i, "tx.bytes"))});
      }
      s.interfaces = std::move(ifs);
    }
  }
  if (auto n = p.number("block.count")) {
    g.block = true;
    if (*n <= kMaxDevices) {
      std::vector<DiskSize> disks;
      disks.reserve(*n);
      for (uint64_t i = 0; i < *n; ++i) {
        disks.push_back({p.text(indexed("block", i, "name")),
                         p.number(indexed("block", i, "allocation")),
                         p.number(indexed("block", i, "capacity"))});
      }
      s.disks = std::move(disks);
    }
  }
  return g;
}

namespace {

// The five entities libvirt writes in attribute values.
std::string unescapeXML(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  // A single pass whose output is not read again: "&amp;lt;" becomes "&lt;" and not "<". An
  // ampersand that starts none of the five entities is copied as it is.
  for (size_t i = 0; i < v.size();) {
    bool replaced = false;
    if (v[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (v.substr(i).starts_with(entity)) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += v[i++];
  }
  return out;
}

bool isNameEnd(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || c == '/';
}

// The elements named `tag` (their text from the opening "<tag" to the closing
// tag, or to the end of a self-closing one).
std::vector<std::string_view> elements(std::string_view xml, std::string_view tag) {
  std::vector<std::string_view> found;
  // Appended, not "<" + tag: GCC 12 at -O3 takes the insert at the front
  // that operator+ does for a possible overlap (-Wrestrict).
  const std::string open = std::string("<").append(tag);
  const std::string close = std::string("</").append(tag).append(">");
  size_t pos = 0;
  // The search resumes behind each element found, so one nested in another of the same name is not
  // listed by itself. The views point into xml, which must outlive them.
  while ((pos = xml.find(open, pos)) != std::string_view::npos) {
    const size_t after = pos + open.size();
    // The tag must end here, or "<disk" would also match "<disks-are-not-disks/>".
    if (after >= xml.size() || !isNameEnd(xml[after])) {
      pos = after;
      continue;
    }
    const size_t tagEnd = xml.find('>', after);
    if (tagEnd == std::string_view::npos) break;
    size_t end;
    if (xml[tagEnd - 1] == '/') {
      end = tagEnd + 1;
    } else {
      const size_t c = xml.find(close, tagEnd);
      // Without a closing tag the element runs to the end of the text.
      end = c == std::string_view::npos ? xml.size() : c + close.size();
    }
    found.push_back(xml.substr(pos, end - pos));
    pos = end;
  }
  return found;
}

// The value of attribute `name` in the first element `tag` inside `element`.
std::optional<std::string> attribute(std::string_view element, std::string_view tag,
                                     std::string_view name) {
  for (std::string_view e : elements(element, tag)) {
    // Only the opening tag is searched, so an attribute of a child element cannot be taken for
    // this one's.
    const std::string_view head = e.substr(0, e.find('>'));
    size_t pos = 0;
    const std::string key = std::string(name) + "=";
    while ((pos = head.find(key, pos)) != std::string_view::npos) {
      // Whole attribute names only: dev=, not bus_dev=.
      const bool whole = pos > 0 && (head[pos - 1] == ' ' || head[pos - 1] == '\t' ||
                                     head[pos - 1] == '\n' || head[pos - 1] == '\r');
      const size_t q = pos + key.size();
      if (whole && q < head.size() && (head[q] == '\'' || head[q] == '"')) {
        // The value ends at the same kind of quote that opened it, so the other kind may occur
        // inside.
        const size_t end = head.find(head[q], q + 1);
        if (end == std::string_view::npos) return std::nullopt;
        return unescapeXML(head.substr(q + 1, end - q - 1));
      }
      pos = q;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

DomainDevices parseDomainDevices(std::string_view xml) {
  DomainDevices d;
  // The name comes from <target>, so the dev of a <source> is not mistaken for it. A disk without
  // a target name is left out.
  for (std::string_view disk : elements(xml, "disk")) {
    if (auto dev = attribute(disk, "target", "dev"); dev && !dev->empty()) {
      d.disks.push_back(std::move(*dev));
    }
  }
  for (std::string_view iface : elements(xml, "interface")) {
    // An inactive interface (or one the driver names itself) has no target;
    // libvirt also finds an interface by its MAC address.
    if (auto dev = attribute(iface, "target", "dev"); dev && !dev->empty()) {
      d.interfaces.push_back(std::move(*dev));
    } else if (auto mac = attribute(iface, "mac", "address"); mac && !mac->empty()) {
      d.interfaces.push_back(std::move(*mac));
    }
  }
  return d;
}

}  // namespace kvmd::stats
