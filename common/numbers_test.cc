/*
 * Table-driven checks of the three text parsers and of the conversion from double to unsigned. The
 * parser tests walk tables of inputs and compare either the value or the whole error message,
 * which failure() rebuilds from the operation name, the input and the reason. SCOPED_TRACE names
 * the input of a failing row, and the ASSERT on has_value() ends the test before a missing value
 * or error is read.
 */
#include "common/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kvmd {
namespace {

// These endings repeat the wording in numbers.cc, so a change there has to be made here too.
constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

// The whole message for a failed parse of `in`.
std::string failure(std::string_view fn, std::string_view in, std::string_view why) {
  // The input goes between plain quotes with no escaping, so this suits only text that quote()
  // leaves unchanged; the parseFloat case with a newline spells out its message instead.
  return std::string(fn) + ": parsing \"" + std::string(in) + "\": " + std::string(why);
}

TEST(NumbersTest, ParseUnsigned) {
  struct Case {
    std::string_view in;
    // The largest row sits right at the overflow check: before its last digit n is
    // 1844674407370955161, and (max - 5) / 10 is the same number, so the digit still fits.
    uint64_t want;
  } const kOk[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& c : kOk) {
    SCOPED_TRACE(std::string(c.in));
    auto r = parseUnsigned(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // A sign is a stray character to this parser. 18446744073709551616 fails at its last digit,
  // where n is 1844674407370955161 but (max - 6) / 10 is only 1844674407370955160.
  struct Bad {
    std::string_view in, why;
  } const kBad[] = {
      {"", kSyntax},
      {"abc", kSyntax},
      {"+1", kSyntax},
      {"-1", kSyntax},
      {" 1", kSyntax},
      {"1 ", kSyntax},
      {"1_000", kSyntax},
      {"1.0", kSyntax},
      {"0x10", kSyntax},
      {"18446744073709551616", kRange},
      {"99999999999999999999999", kRange},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(std::string(c.in));
    auto r = parseUnsigned(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), failure("strconv.ParseUint", c.in, c.why));
  }
}

TEST(NumbersTest, ParseSigned) {
  struct Case {
    std::string_view in;
    // The magnitude 2^63 is accepted with a minus sign only, which is why the two limits differ by
    // one in their last digit.
    int64_t want;
  } const kOk[] = {
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"-0012", -12},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : kOk) {
    SCOPED_TRACE(std::string(c.in));
    auto r = parseSigned(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // One sign is taken off, so the second one in "--1" reaches the digit scan and is a syntax
  // error. The last row overflows the unsigned scan itself, while the two before it pass that scan
  // and fail against 2^63; both paths must report the whole input, sign included.
  struct Bad {
    std::string_view in, why;
  } const kBad[] = {
      {"", kSyntax},
      {"+", kSyntax},
      {"-", kSyntax},
      {"--1", kSyntax},
      {"+-1", kSyntax},
      {" 5", kSyntax},
      {"5s", kSyntax},
      {"1e3", kSyntax},
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"18446744073709551616", kRange},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(std::string(c.in));
    auto r = parseSigned(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), failure("strconv.ParseInt", c.in, c.why));
  }
}

TEST(NumbersTest, ParseFloatAccepts) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The smallest positive double, 2^-1074: 0x1p-1074 names it exactly and 4.9e-324 rounds to it.
  constexpr double kMinSub = std::numeric_limits<double>::denorm_min();
  // The zeros at the end cover the underflow decision. For 100000e-330 the leading digit's place
  // is 5, and 5 - 330 is negative, so the result is 0 and not a range error. A mantissa of zeros
  // has no leading digit and gives 0 whatever its exponent.
  struct Case {
    std::string_view in;
    double want;
  } const kCases[] = {
      {"0", 0.0},
      {"12.5", 12.5},
      {"+1.5", 1.5},
      {"-2", -2.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"2.5e-3", 0.0025},
      {"1_000.000_1", 1000.0001},
      {"1e1_0", 1e10},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // nearest double, tie to even
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", kMinSub},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3.0},
      {"0x.8p1", 1.0},
      {"0x1_fp0", 31.0},
      {"-0x10p-4", -1.0},
      {"0x1p-1074", kMinSub},
      {"inf", kInf},
      {"+Inf", kInf},
      {"-INFINITY", -kInf},
      {"1e-400", 0.0},  // underflow gives zero, not an error
      {"0x1p-2000", 0.0},
      {"0e999999999999", 0.0},
      {"100000e-330", 0.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = parseFloat(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Exact equality is meant: the parser promises the nearest double, so a tolerance would hide a
    // rounding error.
    EXPECT_EQ(*r, c.want);
  }
  // The sign of a zero survives, underflow included.
  for (std::string_view in : {"-0", "-1e-400", "-0x1p-2000"}) {
    SCOPED_TRACE(std::string(in));
    auto r = parseFloat(in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0.0);
    // -0.0 == 0.0 holds, so only signbit can tell that the minus sign was kept.
    EXPECT_TRUE(std::signbit(*r));
  }
  for (std::string_view in : {"nan", "NaN", "nAN"}) {
    SCOPED_TRACE(std::string(in));
    auto r = parseFloat(in);
    ASSERT_TRUE(r.has_value());
    // NaN is unequal even to itself, so it cannot be a row of the table above.
    EXPECT_TRUE(std::isnan(*r));
  }
}

TEST(NumbersTest, ParseFloatRejects) {
  // 0x1e5 fails because "e" is a hexadecimal digit: the mantissa takes the whole text and no p
  // exponent is left. In 0.000001e315 the leading digit's place is -6, and -6 + 315 = 309 is
  // positive, so it is an overflow. The longest exponent stops growing once it reaches a million,
  // yet stays positive and gives the same answer.
  struct Bad {
    std::string_view in, why;
  } const kCases[] = {
      {"", kSyntax},
      {".", kSyntax},
      {"e5", kSyntax},
      {"1e", kSyntax},
      {"1e+", kSyntax},
      {" 1", kSyntax},
      {"1 ", kSyntax},
      {"1.2.3", kSyntax},
      {"abc", kSyntax},
      {"+", kSyntax},
      {"--1", kSyntax},
      {"+nan", kSyntax},
      {"-nan", kSyntax},
      {"infx", kSyntax},
      {"infin", kSyntax},
      {"_1", kSyntax},
      {"1_", kSyntax},
      {"1__0", kSyntax},
      {"1_.5", kSyntax},
      {"1._5", kSyntax},
      {"1_e5", kSyntax},
      {"1e_5", kSyntax},
      {"1e5_", kSyntax},
      {"0x", kSyntax},
      {"0x1", kSyntax},
      {"0x1.8", kSyntax},
      {"0xp1", kSyntax},
      {"0x1p", kSyntax},
      {"0x_1p0", kSyntax},
      {"0x1_p0", kSyntax},
      {"1p5", kSyntax},
      {"0x1e5", kSyntax},
      {"1\xC2\xA0", kSyntax},
      {"1e400", kRange},
      {"-1e400", kRange},
      {"1.7976931348623159e308", kRange},  // rounds to infinity
      {"0.000001e315", kRange},
      {"0x1p2000", kRange},
      {"-0x1p1024", kRange},
      {"1e99999999999999999999", kRange},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = parseFloat(c.in);
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().message(), failure("strconv.ParseFloat", c.in, c.why));
  }
  // The rejected text is quoted with escapes.
  EXPECT_EQ(parseFloat("4.2\n").error().message(),
            R"(strconv.ParseFloat: parsing "4.2\n": invalid syntax)");
}

TEST(NumbersTest, ToUnsigned) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  constexpr uint64_t kFallback = uint64_t{1} << 63;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Doubles just below 2^63 are 1024 apart and just below 2^64 they are 2048 apart, so these rows
  // are the closest neighbours of each limit. A negative wraps by 2^64: -1.0 becomes 2^64 - 1, and
  // -2^63 + 1024 becomes 2^63 + 1024.
  struct Case {
    double in;
    uint64_t want;
  } const kCases[] = {
      {0.0, 0},
      {42.9, 42},
      {-0.5, 0},
      {-1.0, 18446744073709551615u},
      {-kTwo63 + 1024, 9223372036854776832u},  // wraps around
      {-kTwo63, kFallback},
      {-1e300, kFallback},
      {kTwo63 - 1024, 9223372036854774784u},
      {kTwo63, 9223372036854775808u},
      {kTwo64 - 2048, 18446744073709549568u},
      {kTwo64, kFallback},
      {1e300, kFallback},
      {kInf, kFallback},
      {-kInf, kFallback},
      {std::nan(""), kFallback},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toUnsigned(c.in), c.want);
  }
}

}  // namespace
}  // namespace kvmd
