#include "tests/panel/demo_view.h"

#include <strings.h>

#include <charconv>

#include <nlohmann/json.hpp>

namespace kvmd::panel {
namespace {

// Keeps the keys in the order the daemon sent them.
using json = nlohmann::ordered_json;

const json kNull;

// obj[key], or null when obj is not an object or lacks the key; never throws.
const json& member(const json& obj, const char* key) {
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// "?" for anything but a number. Big enough for any double in fixed notation.
std::string fixed(const json& v, int decimals, std::string_view suffix = "") {
  if (!v.is_number()) return "?";
  char buf[512];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "?";
  return std::string(buf, end) + std::string(suffix);
}

std::string text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.is_null() ? "?" : v.dump();
}

// "#3 kvm01 | cpu 7.3% mem 41.2% disk 12.0% load 1.52 | web1 running cpu 3.2% mem 1024 MiB, ..."
std::string summary(const json& doc) {
  const json& m = member(doc, "metrics");
  // Appended to "#", not "#" + text: GCC 12 at -O3 takes the insert at the
  // front that operator+ does for a possible overlap (-Wrestrict).
  std::string line = "#";
  line += text(member(doc, "heartbeat_seq")) + " " + text(member(doc, "hostname")) + " | cpu " +
          fixed(member(m, "cpu_usage"), 1, "%") + " mem " +
          fixed(member(m, "memory_usage"), 1, "%") + " disk " +
          fixed(member(m, "disk_usage"), 1, "%") + " load " + fixed(member(m, "load_average"), 2) +
          " | ";
  const json& domains = member(m, "kvm_details");
  if (!domains.is_array()) return line + "domains: not collected yet";
  if (domains.empty()) return line + "domains: none";
  bool first = true;
  for (const json& d : domains) {
    if (!first) line += ", ";
    first = false;
    const json& kib = member(d, "memory_kb");
    line += text(member(d, "name")) + " " + text(member(d, "state")) + " cpu " +
            fixed(member(d, "cpu_usage"), 1, "%") + " mem " +
            (kib.is_number() ? fixed(json(kib.get<double>() / 1024.0), 0, " MiB") : "?");
  }
  return line;
}

}  // namespace

bool bearerKeyMatches(std::string_view authorization, std::string_view key) {
  constexpr std::string_view kScheme = "Bearer ";
  if (key.empty() || authorization.size() < kScheme.size() ||
      ::strncasecmp(authorization.data(), kScheme.data(), kScheme.size()) != 0) {
    return false;
  }
  std::string_view given = authorization.substr(kScheme.size());
  // Every byte of the guess is looked at whatever it holds; only its length,
  // which the sender knows anyway, shapes the loop.
  unsigned diff = given.size() == key.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(key[i % key.size()]);
  }
  return diff == 0;
}

DemoAnswer answerDemoRequest(const RecordedRequest& req, std::string_view key) {
  if (req.target != kHeartbeatPath) {
    return {404,
            std::string("(")
                .append(req.method)
                .append(" ")
                .append(req.target)
                .append(": not the heartbeat path, 404)"),
            {}};
  }
  std::optional<std::string> auth = req.header("Authorization");
  if (!auth || !bearerKeyMatches(*auth, key)) {
    return {401, "(heartbeat without the right bearer key, 401)", {}};
  }
  json doc = json::parse(req.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return {400, "(heartbeat body is not a JSON object, 400)", {}};
  }
  return {200, summary(doc), doc.dump(2)};
}

}  // namespace kvmd::panel
