// Reading what virsh prints, on the tests' own terms (not the daemon's
// parsers), to compare the daemon's figures against.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/numbers.h"
#include "common/text.h"

namespace kvmd::test {

// The fields of the first line whose trimmed text starts with `label`.
inline std::vector<std::string> row(const std::string& out, std::string_view label) {
  for (std::string_view line : splitLines(out)) {
    if (trim(line).starts_with(label)) {
      auto f = splitFields(line);
      return {f.begin(), f.end()};
    }
  }
  return {};
}

// The rows of a virsh table below its rule of dashes.
inline std::vector<std::vector<std::string>> tableRows(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  bool body = false;
  for (std::string_view line : splitLines(out)) {
    auto f = splitFields(line);
    if (f.empty()) continue;
    if (!body) {
      body = f[0].starts_with("---");
      continue;
    }
    rows.emplace_back(f.begin(), f.end());
  }
  return rows;
}

// "DEVICE KEY VALUE" lines: the value of `key`.
inline uint64_t counter(const std::string& out, std::string_view key) {
  for (std::string_view line : splitLines(out)) {
    auto f = splitFields(line);
    if (f.size() == 3 && f[1] == key) return std::stoull(std::string(f[2]));
  }
  ADD_FAILURE() << "no " << key << " in " << out;
  return 0;
}

// `virsh domstats --raw` of one domain: its key=value lines.
using RawStats = std::map<std::string, std::string>;

inline RawStats rawStats(std::string_view out) {
  RawStats r;
  for (std::string_view line : splitLines(out)) {
    line = trim(line);
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      r.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
  }
  return r;
}

// The unsigned value under `key`; a test failure when it is missing or no
// number.
inline uint64_t rawNumber(const RawStats& r, const std::string& key) {
  auto it = r.find(key);
  EXPECT_NE(it, r.end()) << key;
  if (it == r.end()) return 0;
  auto v = parseUnsigned(it->second);
  EXPECT_TRUE(v.has_value()) << key << "=" << it->second;
  return v.value_or(0);
}

}  // namespace kvmd::test
