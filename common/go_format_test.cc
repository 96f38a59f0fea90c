/*
 * Pins the exact text of each formatter with tables of inputs and expected strings. The cases sit
 * mostly at the edges: where a duration changes unit, where a decimal rounds, and where a byte
 * sequence stops being valid UTF-8. Each loop names its input with SCOPED_TRACE, so a failure
 * shows which row it came from.
 */
#include "common/go_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace kvmd {
namespace {

using std::chrono::nanoseconds;

// Pairs such as 999'999 and 1'000'000 stand on both sides of a unit change. The minimum int64 has
// a magnitude one above the maximum, so it fails if the value is negated as a signed number.
TEST(GoFormatTest, Duration) {
  struct Case {
    int64_t ns;
    std::string_view want;
  } const kCases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00B5s"},
      {1'500, "1.5\u00B5s"},
      {999'999, "999.999\u00B5s"},
      {1'000'000, "1ms"},
      {850'250'000, "850.25ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {5'000'000'000, "5s"},
      {1'234'567'891, "1.234567891s"},
      {60'000'000'000, "1m0s"},
      {90'000'000'000, "1m30s"},
      {123'500'000'000, "2m3.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'001, "1h2m3.000000001s"},
      {-1'500, "-1.5\u00B5s"},
      {-90'000'000'000, "-1m30s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(formatDuration(nanoseconds(c.ns)), c.want);
  }
}

TEST(GoFormatTest, List) {
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatList({"web1"}), "[web1]");
  EXPECT_EQ(formatList({"web1", "db2"}), "[web1 db2]");
}

// Two figures that look like ties can round differently: 33.25 is exact in binary and goes to the
// even digit, 33.2, while 33.35 is stored slightly above the tie and gives 33.4. The sign stays
// even when the digits round to zero, as with -0.04.
TEST(GoFormatTest, Fixed1RoundsTheExactBinaryValue) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::string_view want;
  } const kCases[] = {
      {0.0, "0.0"},          {-0.0, "-0.0"},
      {33.25, "33.2"},  // exact tie: round half to even
      {33.35, "33.4"},  // binary value lies above the tie
      {0.05, "0.1"},         {0.25, "0.2"},
      {99.95, "100.0"},                        // 99.9500000000000028...
      {100.0, "100.0"},      {-2.45, "-2.5"},  // -2.4500000000000001...
      {-0.04, "-0.0"},       {1e21, "1000000000000000000000.0"},
      {std::nan(""), "NaN"}, {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(formatFixed1(c.in), c.want);
  }
}

// Some inputs are split into two literals because a hex escape takes in every hex digit after it:
// "\xFFa" would be read as one escape, not as a byte and a letter. The input with a NUL gives its
// length, as a view built from a plain literal would end there.
TEST(GoFormatTest, Quote) {
  struct Case {
    std::string_view in, want;
  } const kCases[] = {
      {"", R"("")"},
      {"abc 12", R"("abc 12")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x1f\x7f", 4), R"("\x00\x1b\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x9C\x85", "\"caf\xC3\xA9 \xE2\x9C\x85\""},  // valid UTF-8 kept
      {"\xF0\x9F\x9A\x80", "\"\xF0\x9F\x9A\x80\""},
      {"\xFF"
       "a",
       R"("\xffa")"},
      {"\xC3", R"("\xc3")"},                          // truncated sequence
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong form
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xE2\x9C"
       "a",
       R"("\xe2\x9ca")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace kvmd
