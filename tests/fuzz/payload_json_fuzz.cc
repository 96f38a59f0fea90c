// The heartbeat document built from fuzzed texts and numbers. Encoding fails
// only for a NaN or an infinity, naming the first one met; otherwise the text
// is compact, HTML-safe, well-formed UTF-8 JSON that a strict reader takes,
// with the keys in record order and every value read back as it went in
// (texts with each byte outside well-formed UTF-8 turned into U+FFFD). Its
// indented form for people reads as the same document.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json_pretty.h"
#include "json/json_writer.h"
#include "kvm-daemon/records/records.h"
#include "kvm-daemon/wire/payload_body.h"
#include "kvm-daemon/wire/payload_json.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using json = nlohmann::ordered_json;
using kvmd::fuzz::fail;

// Every document-level property below reports against the fuzzer's raw input.
std::string_view gInput;

// The text in `what` is built by the caller even when the check passes, so it must not read an
// error or a value that may not be there.
void check(bool ok, std::string_view what) {
  if (!ok) fail(what, gInput);
}

// Picks one of four kinds of double, because evenly drawn bit patterns would seldom land on plain
// decimals, on the limits where the number format changes, or on zero.
double fuzzDouble(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: {  // any bit pattern: subnormals, huge values, NaN, infinities
      const uint64_t bits = in.ConsumeIntegral<uint64_t>();
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
    case 1:  // a percentage or rate with a few decimals, as probes report them
      // An integer over a power of ten: 12345 with exponent 3 gives 12.345.
      return static_cast<double>(
                 in.ConsumeIntegralInRange<int64_t>(-1'000'000'000, 1'000'000'000)) /
             std::pow(10.0, in.ConsumeIntegralInRange(0, 9));
    case 2:  // around the edges of positional notation and of 2^53
      // The factor from 1 to 2 times 2^-30 to 2^80 spans about 9.3e-10 to 2.4e24, so both 1e-6 and
      // 1e21, where the writer changes its notation, lie inside.
      return std::ldexp(1.0 + in.ConsumeProbability<double>(), in.ConsumeIntegralInRange(-30, 80)) *
             (in.ConsumeBool() ? -1 : 1);
    // Both zeros are wanted because they compare equal, yet the text has to keep the sign.
    default: return in.ConsumeBool() ? 0.0 : -0.0;
  }
}

// At most 80 bytes of any value, so NUL, control characters and malformed UTF-8 all occur.
std::string fuzzText(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(80); }

// Draws the fields one after another from the same input, so changing the order or kind of the
// draws gives every saved input another meaning. The definition must stay the final draw: for the
// last domain it empties the provider.
kvmd::KVMInstance fuzzInstance(FuzzedDataProvider& in, bool last) {
  kvmd::KVMInstance d;
  d.name = fuzzText(in);
  d.uuid = fuzzText(in);
  d.state = fuzzText(in);
  d.cpuTime = in.ConsumeIntegral<uint64_t>();
  d.cpuUsage = fuzzDouble(in);
  d.memory = in.ConsumeIntegral<uint64_t>();
  d.maxMemory = in.ConsumeIntegral<uint64_t>();
  d.memoryUsage = fuzzDouble(in);
  d.vcpus = in.ConsumeIntegral<int64_t>();
  d.diskUsage = fuzzDouble(in);
  d.diskRead = in.ConsumeIntegral<uint64_t>();
  d.diskWrite = in.ConsumeIntegral<uint64_t>();
  d.netRXMbps = fuzzDouble(in);
  d.netTXMbps = fuzzDouble(in);
  d.netRX = in.ConsumeIntegral<uint64_t>();
  d.netTX = in.ConsumeIntegral<uint64_t>();
  // The last definition takes the rest of the input: long texts cross the
  // writer's block and chunk boundaries.
  d.libvirtXML = last ? in.ConsumeRemainingBytesAsString() : in.ConsumeRandomLengthString(400);
  return d;
}

kvmd::HeartbeatPayload fuzzPayload(FuzzedDataProvider& in) {
  kvmd::HeartbeatPayload p;
  p.timestamp = kvmd::WallTime(std::chrono::nanoseconds(in.ConsumeIntegral<int64_t>()));
  p.hostname = fuzzText(in);
  p.version = fuzzText(in);
  p.heartbeatSeq = in.ConsumeIntegral<uint64_t>();
  kvmd::SystemMetrics& m = p.metrics;
  m.timestamp = kvmd::WallTime(std::chrono::nanoseconds(in.ConsumeIntegral<int64_t>()));
  // Both hostname keys get the same text, but checkDocument still checks each one on its own.
  m.hostname = p.hostname;
  m.cpuCores = in.ConsumeIntegral<int64_t>();
  m.cpuModel = fuzzText(in);
  m.totalMemory = in.ConsumeIntegral<uint64_t>();
  m.totalDisk = in.ConsumeIntegral<uint64_t>();
  m.cpuUsage = fuzzDouble(in);
  m.memoryUsage = fuzzDouble(in);
  m.diskUsage = fuzzDouble(in);
  m.networkRX = in.ConsumeIntegral<uint64_t>();
  m.networkTX = in.ConsumeIntegral<uint64_t>();
  m.loadAverage = fuzzDouble(in);
  m.uptime = in.ConsumeIntegral<uint64_t>();
  m.kvmInstances = in.ConsumeIntegral<int64_t>();
  // No inventory, an empty one, or up to three domains.
  const int domains = in.ConsumeIntegralInRange(-1, 3);
  // -1 leaves the pointer null and 0 gives an empty list. The document must keep them apart, as
  // null and as an empty array.
  if (domains >= 0) {
    auto list = std::make_shared<std::vector<kvmd::KVMInstance>>();
    // Only the final domain may take the remaining bytes; an earlier one would leave those after
    // it with nothing but zeros and empty texts.
    for (int i = 0; i < domains; ++i) list->push_back(fuzzInstance(in, i + 1 == domains));
    m.kvmDetails = std::move(list);
  } else {
    // With no domain to take the rest of the input, the CPU model does, so long texts reach the
    // writer on this path too.
    m.cpuModel += in.ConsumeRemainingBytesAsString();
  }
  return p;
}

// The doubles in the order the document holds them.
std::vector<double> doublesInOrder(const kvmd::HeartbeatPayload& p) {
  const kvmd::SystemMetrics& m = p.metrics;
  // This order decides which bad number the entry point expects the error to name. It must follow
  // the key order in checkDocument and checkInstance, so a new double has to be added at its place
  // in the document.
  std::vector<double> v{m.cpuUsage, m.memoryUsage, m.diskUsage, m.loadAverage};
  if (m.kvmDetails) {
    for (const auto& d : *m.kvmDetails) {
      v.insert(v.end(), {d.cpuUsage, d.memoryUsage, d.diskUsage, d.netRXMbps, d.netTXMbps});
    }
  }
  return v;
}

// Reads "YYYY-MM-DDTHH:MM:SS[.f]Z" back into nanoseconds since the epoch: the
// fraction has one to nine digits and no trailing zero.
std::optional<int64_t> readTimestamp(std::string_view t) {
  // Reads exactly n digits starting at `at`, or gives nothing if the text ends early or holds
  // another character. Callers ask for at most nine digits, and 999999999 still fits an int.
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    if (at + n > t.size()) return std::nullopt;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  // The length test comes first because it makes the fixed positions and back() valid. The
  // shortest form, "2024-01-02T03:04:05Z", has exactly 20 characters.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      t.back() != 'Z') {
    return std::nullopt;
  }
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
             s = num(17, 2);
  // A leap second written as 60 is refused. The ranges of month and day are left to ymd.ok(),
  // which also knows the length of each month.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)},
                           day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  int64_t frac = 0;
  if (t.size() > 20) {
    // The 21 are the 19 characters up to the seconds, the point and the "Z".
    // "2024-01-02T03:04:05.25Z" has 23 characters, so 2 digits. More than nine are refused before
    // num() could overflow.
    const size_t digits = t.size() - 21;
    if (t[19] != '.' || digits < 1 || digits > 9 || t[t.size() - 2] == '0') return std::nullopt;
    const auto f = num(20, digits);
    if (!f) return std::nullopt;
    frac = *f;
    // Scales the fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven times,
    // giving 250000000.
    for (size_t i = digits; i < 9; ++i) frac *= 10;
  }
  // In 128 bits: the instants at the ends of the int64 range are near.
  const __int128 secs = static_cast<__int128>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                        *h * 3600 + *mi * 60 + *s;
  // The fraction counts forward even before 1970: "1969-12-31T23:59:59.5Z" is -1 s plus 500000000
  // ns, so -500000000. For the earliest instant, -9223372037 s times 10^9 is already below
  // INT64_MIN, and only adding 145224192 brings it back into range, so the range test must follow
  // the sum.
  const __int128 ns = secs * 1'000'000'000 + frac;
  if (ns < INT64_MIN || ns > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(ns);
}

void checkTimestamp(const json& v, kvmd::WallTime t) {
  check(v.is_string(), "timestamp is a string");
  const auto ns = readTimestamp(v.get<std::string>());
  check(ns.has_value(), "timestamp form: " + v.get<std::string>());
  // Compares to the nanosecond, so a writer that rounded or cut the fraction would fail here.
  check(*ns == t.time_since_epoch().count(), "timestamp value: " + v.get<std::string>());
}

void checkText(const json& v, std::string_view s, std::string_view key) {
  check(v.is_string(), std::string(key) + " is a string");
  // Compares the decoded text, so an escaped "<" counts as "<". The bytes "a", 0xFF, "b" must come
  // back as "a", U+FFFD, "b".
  check(v.get<std::string>() == kvmd::fuzz::scrubUTF8(s), std::string(key) + " reads back");
}

void checkUnsigned(const json& v, uint64_t n, std::string_view key) {
  // The parser marks an integer without a minus sign as unsigned, so a counter written as 5.0 or
  // 5e0 fails even though its value is right.
  check(v.is_number_unsigned() && v.get<uint64_t>() == n, std::string(key) + " reads back");
}

void checkSigned(const json& v, int64_t n, std::string_view key) {
  // is_number_integer also holds for integers the parser stored as unsigned, so values of either
  // sign pass through here.
  check(v.is_number_integer() && v.get<int64_t>() == n, std::string(key) + " reads back");
}

void checkDouble(const json& v, double d, std::string_view key) {
  // Whole doubles are written without a point and may be parsed as integers, so any kind of number
  // is accepted. The comparison can't tell 0 from -0; checkNumberText looks at the sign.
  check(v.is_number() && v.get<double>() == d, std::string(key) + " reads back");
}

void checkKeys(const json& obj, std::vector<std::string_view> want, std::string_view what) {
  // Equal sizes are what keep want[i] in range below. The order can be checked only because `json`
  // is ordered_json; the plain nlohmann type sorts its keys.
  check(obj.is_object() && obj.size() == want.size(), std::string(what) + ": number of keys");
  size_t i = 0;
  for (auto it = obj.begin(); it != obj.end(); ++it, ++i) {
    check(it.key() == want[i], std::string(what) + ": key order at " + std::string(want[i]));
  }
}

void checkInstance(const json& j, const kvmd::KVMInstance& d) {
  std::vector<std::string_view> keys{
      "name",        "uuid",        "state",           "cpu_time",
      "cpu_usage",   "memory_kb",   "max_memory_kb",   "memory_usage",
      "vcpus",       "disk_usage",  "disk_read_bytes", "disk_write_bytes",
      "net_rx_mbps", "net_tx_mbps", "net_rx_bytes",    "net_tx_bytes"};
  // An empty definition leaves its key out altogether, unlike the other texts, which are written
  // even when empty.
  if (!d.libvirtXML.empty()) keys.push_back("libvirt_xml");
  // Must come before the lookups: on a const object, operator[] requires the key to exist.
  checkKeys(j, keys, "instance");
  checkText(j["name"], d.name, "name");
  checkText(j["uuid"], d.uuid, "uuid");
  checkText(j["state"], d.state, "state");
  checkUnsigned(j["cpu_time"], d.cpuTime, "cpu_time");
  checkDouble(j["cpu_usage"], d.cpuUsage, "cpu_usage");
  checkUnsigned(j["memory_kb"], d.memory, "memory_kb");
  checkUnsigned(j["max_memory_kb"], d.maxMemory, "max_memory_kb");
  checkDouble(j["memory_usage"], d.memoryUsage, "memory_usage");
  checkSigned(j["vcpus"], d.vcpus, "vcpus");
  checkDouble(j["disk_usage"], d.diskUsage, "disk_usage");
  checkUnsigned(j["disk_read_bytes"], d.diskRead, "disk_read_bytes");
  checkUnsigned(j["disk_write_bytes"], d.diskWrite, "disk_write_bytes");
  checkDouble(j["net_rx_mbps"], d.netRXMbps, "net_rx_mbps");
  checkDouble(j["net_tx_mbps"], d.netTXMbps, "net_tx_mbps");
  checkUnsigned(j["net_rx_bytes"], d.netRX, "net_rx_bytes");
  checkUnsigned(j["net_tx_bytes"], d.netTX, "net_tx_bytes");
  if (!d.libvirtXML.empty()) checkText(j["libvirt_xml"], d.libvirtXML, "libvirt_xml");
}

void checkDocument(const json& j, const kvmd::HeartbeatPayload& p) {
  // Establishes that every key exists before the const lookups that follow, as checkKeys does for
  // the metrics further down.
  checkKeys(j, {"timestamp", "hostname", "version", "metrics", "heartbeat_seq"}, "payload");
  checkTimestamp(j["timestamp"], p.timestamp);
  checkText(j["hostname"], p.hostname, "hostname");
  checkText(j["version"], p.version, "version");
  checkUnsigned(j["heartbeat_seq"], p.heartbeatSeq, "heartbeat_seq");
  const json& mj = j["metrics"];
  const kvmd::SystemMetrics& m = p.metrics;
  checkKeys(mj,
            {"timestamp", "hostname", "cpu_cores", "cpu_model", "total_memory", "total_disk",
             "cpu_usage", "memory_usage", "disk_usage", "network_rx_bytes", "network_tx_bytes",
             "load_average", "uptime_seconds", "kvm_instances", "kvm_details"},
            "metrics");
  checkTimestamp(mj["timestamp"], m.timestamp);
  checkText(mj["hostname"], m.hostname, "metrics hostname");
  checkSigned(mj["cpu_cores"], m.cpuCores, "cpu_cores");
  checkText(mj["cpu_model"], m.cpuModel, "cpu_model");
  checkUnsigned(mj["total_memory"], m.totalMemory, "total_memory");
  checkUnsigned(mj["total_disk"], m.totalDisk, "total_disk");
  checkDouble(mj["cpu_usage"], m.cpuUsage, "cpu_usage");
  checkDouble(mj["memory_usage"], m.memoryUsage, "memory_usage");
  checkDouble(mj["disk_usage"], m.diskUsage, "disk_usage");
  checkUnsigned(mj["network_rx_bytes"], m.networkRX, "network_rx_bytes");
  checkUnsigned(mj["network_tx_bytes"], m.networkTX, "network_tx_bytes");
  checkDouble(mj["load_average"], m.loadAverage, "load_average");
  checkUnsigned(mj["uptime_seconds"], m.uptime, "uptime_seconds");
  checkSigned(mj["kvm_instances"], m.kvmInstances, "kvm_instances");
  const json& details = mj["kvm_details"];
  // A missing list has to be written as null, not as an empty array. The return also keeps the
  // null pointer from being dereferenced below.
  if (!m.kvmDetails) {
    check(details.is_null(), "no inventory is null");
    return;
  }
  // The lengths are compared first so that the loop can index both lists together. kvm_instances
  // plays no part, since it is drawn independently of the list.
  check(details.is_array() && details.size() == m.kvmDetails->size(), "kvm_details is the list");
  for (size_t i = 0; i < details.size(); ++i) checkInstance(details[i], (*m.kvmDetails)[i]);
}

// Compact and HTML-safe: no white space between tokens, no raw control
// character, '<', '>', '&', U+2028 or U+2029 anywhere.
void checkRawText(std::string_view doc) {
  check(kvmd::fuzz::validUTF8(doc), "document is well-formed UTF-8");
  check(doc.find_first_of("<>&") == std::string_view::npos, "document has raw <, > or &");
  check(doc.find("\xE2\x80\xA8") == std::string_view::npos &&
            doc.find("\xE2\x80\xA9") == std::string_view::npos,
        "document has a raw line or paragraph separator");
  // A small scanner that only tracks whether it is inside a string, because a space is allowed
  // there and nowhere else. The parser would skip such white space silently, so it has to be
  // caught in the raw text.
  bool inString = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto c = static_cast<unsigned char>(doc[i]);
    // Applies inside and outside strings, so line breaks and tabs between tokens fail here and
    // only the space needs a test of its own.
    check(c >= 0x20, "raw control character");
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else {
      check(c != ' ', "white space between tokens");
      if (c == '"') inString = true;
    }
  }
}

// One number as the writer prints it: the shortest digits that read back as
// the same double, positional from 1e-6 up to 1e21 (and for 0), exponent form
// outside with e-7 and e+21 style exponents, no point in a whole value.
void checkNumberText(double d) {
  // The number is written on its own, outside any document. The caller passes finite values only,
  // as the writer is expected to succeed here.
  kvmd::JsonWriter w;
  w.number(d);
  auto r = std::move(w).finish();
  check(r.has_value(), "finite number fails");
  const std::string& t = *r;
  errno = 0;
  char* end = nullptr;
  const double back = std::strtod(t.c_str(), &end);
  // The sign bits are compared as well because 0.0 == -0.0 holds: a negative zero written as "0"
  // would otherwise pass.
  check(end == t.c_str() + t.size() && back == d && std::signbit(back) == std::signbit(d),
        "number reads back: " + t);
  const double mag = std::fabs(d);
  const size_t e = t.find('e');
  // The lower limit belongs to the positional range and the upper one does not: 1e-6 must be
  // written without an exponent, 1e21 with one.
  if (mag == 0 || (mag >= 1e-6 && mag < 1e21)) {
    check(e == std::string::npos, "positional number: " + t);
    if (mag == std::trunc(mag))
      check(t.find('.') == std::string::npos, "whole number with a point: " + t);
  } else {
    // The sign is mandatory in both directions, and at least one digit must follow it, which makes
    // the look at t[e + 2] below valid.
    check(e != std::string::npos && e + 2 < t.size() && (t[e + 1] == '+' || t[e + 1] == '-'),
          "exponent form: " + t);
    check(t[e + 2] != '0', "exponent with a leading zero: " + t);
  }
  // The significant digits are those of the shortest scientific form.
  auto significant = [](std::string_view s) {
    // Collects the digits before any exponent and strips the zeros at both ends, so that notation
    // no longer matters: "1500", "1.5e+03" and "0.0015" all give "15". A zero has no other digit
    // and is returned as "0".
    std::string digits;
    for (char c : s.substr(0, s.find('e'))) {
      if (c >= '0' && c <= '9') digits += c;
    }
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return std::string("0");
    digits.erase(0, first);
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
  };
  char sci[64];
  // Without a precision, to_chars gives the fewest digits that still read back as the same double.
  // That is at most 17, so the buffer is ample.
  const auto sr = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  check(significant(t) == significant(std::string_view(sci, static_cast<size_t>(sr.ptr - sci))),
        "not the shortest digits: " + t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Set before anything else, since every failure report below prints it.
  gInput = std::string_view(reinterpret_cast<const char*>(data), size);
  FuzzedDataProvider in(data, size);
  const kvmd::HeartbeatPayload p = fuzzPayload(in);
  const auto doc = kvmd::encodePayload(p);

  std::optional<double> firstBad;
  // Goes through all the doubles even after a bad one, so the finite numbers of a refused document
  // are still checked, while firstBad keeps the first.
  for (double d : doublesInOrder(p)) {
    if (!std::isfinite(d)) {
      if (!firstBad) firstBad = d;
    } else {
      checkNumberText(d);
    }
  }
  if (firstBad) {
    check(!doc.has_value(), "a NaN or infinity was encoded");
    const char* what = std::isnan(*firstBad) ? "NaN" : *firstBad > 0 ? "+Inf" : "-Inf";
    check(doc.error().message() == std::string("json: unsupported value: ") + what,
          "error names the first bad number: " + doc.error().message());
    // The streamed body must refuse the payload at creation and with the same text, not later
    // while it is being read.
    const auto body = kvmd::PayloadBody::create(p);
    check(!body.has_value() && body.error().message() == doc.error().message(),
          "the streamed body fails otherwise than the document");
    return 0;
  }
  // The message is built even when the check passes, and error() may not be called on a success,
  // hence the conditional.
  check(doc.has_value(), "encoding failed: " + (doc ? std::string() : doc.error().message()));
  // Runs on the raw text before parsing, because escapes and white space between tokens can no
  // longer be seen in the tree.
  checkRawText(*doc);
  json j;
  try {
    j = json::parse(*doc);
  } catch (const json::exception& e) {
    fail(std::string("the strict reader rejects the document: ") + e.what(), gInput);
  }
  checkDocument(j, p);
  // Sent piece by piece, in reads of an odd size, the bytes are the same.
  auto body = kvmd::PayloadBody::create(p);
  check(body.has_value(), "the streamed body fails where the document does not");
  // Compared before the first read, so the length must be known up front and not counted while
  // sending.
  check((*body)->size() == doc->size(), "the streamed body declares another length");
  // The chunk has 1 to 5000 bytes depending on the input's length: 0 gives 1, 4999 gives 5000, and
  // 5000 gives 1 again. It is never empty, so a read of 0 bytes can only mean the end.
  std::string streamed, chunk(1 + size % 5000, '\0');
  for (;;) {
    // No value means that the body failed midway, 0 means that it is finished, and any other count
    // may be smaller than the chunk, so only that many bytes are appended.
    const std::optional<size_t> got = (*body)->read(chunk.data(), chunk.size());
    check(got.has_value(), "the streamed body gave up");
    if (*got == 0) break;
    streamed.append(chunk.data(), *got);
  }
  check(streamed == *doc, "the streamed body differs from the document");
  // The operator's indented view holds the very same document.
  try {
    // Compares the parsed trees, not the texts, since the indentation itself is meant to differ.
    check(json::parse(kvmd::indentJSON(*doc)) == j, "indented document differs");
  } catch (const json::exception& e) {
    fail(std::string("the indented document does not parse: ") + e.what(), gInput);
  }
  return 0;
}
