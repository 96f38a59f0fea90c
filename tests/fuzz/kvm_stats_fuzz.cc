// The statistics tool's document against a second reading of the same text by
// the JSON library's own tree parser. The reader must never throw or crash,
// may accept only what the strict tree parser accepts (an object or null), and
// when no object repeats a key (letter case aside) it must accept exactly the
// documents whose listed keys hold the right kinds, with the same values, a
// figure that cannot be left out.
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "kvm-daemon/kvm/kvm_stats.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using json = nlohmann::json;

// The value under the one key that folds to `name`, or nullptr when there is
// none. Only called on objects without repeated keys.
const json* member(const json& obj, std::string_view name) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (kvmd::asciiLower(it.key()) == name) return &it.value();
  }
  return nullptr;
}

bool textOk(const json* v) { return v == nullptr || v->is_null() || v->is_string(); }
bool figureOk(const json* v) { return v == nullptr || v->is_null() || v->is_number(); }

bool entryOk(const json& e) {
  if (e.is_null()) return true;
  if (!e.is_object()) return false;
  for (auto f : {"cpu_percent", "ram_percent", "disk_percent", "rx_bps", "tx_bps"}) {
    if (!figureOk(member(e, f))) return false;
  }
  return textOk(member(e, "vm")) && textOk(member(e, "status")) && textOk(member(e, "uuid"));
}

// The reading rules, applied to the tree.
bool acceptable(const json& doc) {
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  if (!textOk(member(doc, "timestamp"))) return false;
  if (const json* iv = member(doc, "interval_seconds"); iv != nullptr && !iv->is_null()) {
    if (!iv->is_number_integer()) return false;  // 2.0 and 2e0 are floats here too
    if (iv->is_number_unsigned() &&
        iv->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
  }
  if (const json* rs = member(doc, "results"); rs != nullptr && !rs->is_null()) {
    if (!rs->is_array()) return false;
    for (const json& e : *rs) {
      if (!entryOk(e)) return false;
    }
  }
  return true;
}

std::string text(const json* v) {
  return v == nullptr || v->is_null() ? "" : v->get<std::string>();
}

// A figure that cannot be (negative, a percentage above 100, a rate above
// 10 Tbit/s) reads as absent, like a missing one; every other number as itself.
bool sameFigure(const std::optional<double>& got, const json* v, bool percentage) {
  if (v == nullptr || v->is_null()) return !got.has_value();
  const double want = v->get<double>();
  if (want < 0 || want > (percentage ? 100 : 1.25e12)) return !got.has_value();
  return got.has_value() && *got == want;
}

void compare(const kvmd::KVMStatsDocument& out, const json& doc, std::string_view in) {
  if (doc.is_null()) {
    KVMD_FUZZ_CHECK(out.results.empty() && out.timestamp.empty() && out.intervalSeconds == 0,
                    "null document with content", in);
    return;
  }
  KVMD_FUZZ_CHECK(out.timestamp == text(member(doc, "timestamp")), "timestamp", in);
  const json* iv = member(doc, "interval_seconds");
  const int64_t interval = iv == nullptr || iv->is_null() ? 0 : iv->get<int64_t>();
  KVMD_FUZZ_CHECK(out.intervalSeconds == interval, "interval_seconds", in);
  const json* rs = member(doc, "results");
  const size_t n = rs == nullptr || rs->is_null() ? 0 : rs->size();
  KVMD_FUZZ_CHECK(out.results.size() == n, "number of results", in);
  for (size_t i = 0; i < n; ++i) {
    const json& e = (*rs)[i];
    const kvmd::schema::StatsEntry& r = out.results[i];
    const json none;  // a null entry reads as an entry with nothing in it
    const json& src = e.is_null() ? none : e;
    auto get = [&](std::string_view f) { return src.is_null() ? nullptr : member(src, f); };
    KVMD_FUZZ_CHECK(r.vm == text(get("vm")), "vm", in);
    KVMD_FUZZ_CHECK(r.status == text(get("status")), "status", in);
    KVMD_FUZZ_CHECK(r.uuid == text(get("uuid")), "uuid", in);
    KVMD_FUZZ_CHECK(sameFigure(r.cpuPercent, get("cpu_percent"), true), "cpu_percent", in);
    KVMD_FUZZ_CHECK(sameFigure(r.ramPercent, get("ram_percent"), true), "ram_percent", in);
    KVMD_FUZZ_CHECK(sameFigure(r.diskPercent, get("disk_percent"), true), "disk_percent", in);
    KVMD_FUZZ_CHECK(sameFigure(r.rxBps, get("rx_bps"), false), "rx_bps", in);
    KVMD_FUZZ_CHECK(sameFigure(r.txBps, get("tx_bps"), false), "tx_bps", in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  kvmd::Result<kvmd::KVMStatsDocument> got = std::unexpected(kvmd::Error(""));
  try {
    got = kvmd::parseKVMStatsDocument(s);
  } catch (...) {
    kvmd::fuzz::fail("the reader threw", s);
  }

  // The tree parser, noting any object that repeats a key with letter case
  // ignored: there the reader's one-pass rules and the tree may differ.
  bool repeated = false;
  std::vector<std::set<std::string>> keys;
  json::parser_callback_t watch = [&](int, json::parse_event_t ev, json& v) {
    if (ev == json::parse_event_t::object_start) keys.emplace_back();
    if (ev == json::parse_event_t::object_end) keys.pop_back();
    if (ev == json::parse_event_t::key &&
        !keys.back().insert(kvmd::asciiLower(v.get<std::string>())).second) {
      repeated = true;
    }
    return true;
  };
  json doc;
  bool parsed = !s.starts_with("\xEF\xBB\xBF");  // the tree parser would skip a byte order mark
  if (parsed) {
    try {
      doc = json::parse(s.begin(), s.end(), watch);
    } catch (const json::exception&) {
      parsed = false;
    }
  }

  if (!got) {
    const std::string& m = got.error().message();
    KVMD_FUZZ_CHECK(!m.empty(), "empty error", s);
    KVMD_FUZZ_CHECK(kvmd::fuzz::readableLine(m), "error is not one readable line: " + m, s);
    KVMD_FUZZ_CHECK(!parsed || repeated || !acceptable(doc), "rejects a good document: " + m, s);
    return 0;
  }
  KVMD_FUZZ_CHECK(parsed, "accepts what the strict parser rejects", s);
  KVMD_FUZZ_CHECK(doc.is_object() || doc.is_null(), "accepts a document that is no object", s);
  if (!repeated) {
    KVMD_FUZZ_CHECK(acceptable(doc), "accepts a document with a wrong kind of value", s);
    compare(*got, doc, s);
  }
  return 0;
}
