#include "kvm-daemon/kvm/kvm_stats_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/stats_entry.h"

namespace kvmd {
namespace {

constexpr std::string_view kUUID = "6695eb01-f6a4-8304-79aa-97f2502e193f";
constexpr std::string_view kOtherUUID = "b5f2c1aa-0000-4000-8000-00000000db02";

// An entry told apart by its status.
schema::StatsEntry entry(std::string vm, std::string uuid, std::string label) {
  return test::statsEntry(std::move(vm), std::move(label), std::move(uuid));
}

TEST(KVMStatsMapTest, FindsByUUIDElseByName) {
  const std::string u(kUUID), other(kOtherUUID);
  struct Case {
    const char* name;
    std::vector<schema::StatsEntry> entries;
    std::string_view uuid;  // of the domain looked up, named "web1"
    std::string want;       // the entry's label, "-" for none
  };
  const Case kCases[] = {
      {"by UUID", {entry("web1", u, "A")}, kUUID, "A"},
      {"by UUID whatever its name (renamed)", {entry("old-name", u, "A")}, kUUID, "A"},
      {"by UUID in either letter case",
       {entry("web1", "6695EB01-F6A4-8304-79AA-97F2502E193F", "A")},
       kUUID,
       "A"},
      {"by name when the entry has no UUID", {entry("web1", "", "A")}, kUUID, "A"},
      {"by name byte for byte", {entry("Web1", "", "A"), entry("web1 ", "", "B")}, kUUID, "-"},
      // Destroyed and defined anew between the tool's samples: two entries
      // of one name, each its own domain's.
      {"one name, the new domain's entry",
       {entry("web1", other, "old"), entry("web1", u, "new")},
       kUUID,
       "new"},
      {"one name, the old domain's entry",
       {entry("web1", other, "old"), entry("web1", u, "new")},
       kOtherUUID,
       "old"},
      // Another domain's entry, whatever its name: its figures are not this
      // domain's, so its name is not looked at.
      {"a UUID of no listed domain is not found by name", {entry("web1", other, "A")}, kUUID, "-"},
      {"the UUID before a name",
       {entry("web1", "", "byName"), entry("x", u, "byUUID")},
       kUUID,
       "byUUID"},
      {"the UUID before a later name",
       {entry("x", u, "byUUID"), entry("web1", "", "byName")},
       kUUID,
       "byUUID"},
      {"the later of one name", {entry("web1", "", "A"), entry("web1", "", "B")}, kUUID, "B"},
      {"the later of one UUID", {entry("a", u, "A"), entry("b", u, "B")}, kUUID, "B"},
      {"no entries", {}, kUUID, "-"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const KVMStatsMap map(c.entries);
    const schema::StatsEntry* got = map.find(c.uuid, "web1");
    EXPECT_EQ(got == nullptr ? "-" : got->status, c.want);
  }
}

}  // namespace
}  // namespace kvmd
