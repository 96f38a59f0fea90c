/*
 * Runs guestMemoryInUseKiB over a table of figures and expected results, which covers the fallback
 * from unused to usable and both sides of the wrap-around check.
 */
#include "schema/guest_memory.h"

#include <gtest/gtest.h>

#include <limits>

namespace kvmd::schema {
namespace {

TEST(GuestMemoryTest, Stages) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    GuestMemory m;
    std::optional<uint64_t> want;
  };
  // The figures stand as available, unused, usable. {400, 0, 150} skips the 0 and gives 400 - 150
  // = 250; a usable 401 is the first size past 400, so nothing comes back.
  const Case kCases[] = {
      {"available less unused", {400, 100, 50}, 300},
      {"usable when no unused figure", {400, std::nullopt, 150}, 250},
      {"usable when unused is 0", {400, 0, 150}, 250},
      {"unused 0 and no usable: all in use", {400, 0, std::nullopt}, 400},
      {"available alone: all in use", {400, std::nullopt, std::nullopt}, 400},
      {"all free", {400, 400, std::nullopt}, 0},
      {"unused beyond available: no figure", {400, 500, std::nullopt}, std::nullopt},
      {"usable beyond available: no figure", {400, std::nullopt, 401}, std::nullopt},
      {"available 0: no figure", {0, 0, std::nullopt}, std::nullopt},
      {"no available figure", {std::nullopt, 100, 50}, std::nullopt},
      {"huge figures", {kMax, 1, std::nullopt}, kMax - 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guestMemoryInUseKiB(c.m), c.want);
  }
}

}  // namespace
}  // namespace kvmd::schema
