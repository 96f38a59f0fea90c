#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace kvmd {
namespace {

template <class Write>
std::string written(Write write) {
  JsonWriter w;
  write(w);
  Result<std::string> out = std::move(w).finish();
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or("");
}

TEST(JsonWriterTest, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  const Case kCases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {50, "50"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {33.3, "33.3"},
      {0.0079992, "0.0079992"},
      {2.0 / 3, "0.6666666666666666"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {123456789e-15, "1.23456789e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e300, "1e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      // Above 2^53 the shortest digits are padded with zeros, not the
      // binary value's exact digits (123456789012345683968).
      {123456789012345678901.0, "123456789012345680000"},
      {-9.999999999999999e20, "-999999999999999900000"},
      {9007199254740992.0, "9007199254740992"},
      {1e16 + 2, "10000000000000002"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(written([&](JsonWriter& w) { w.number(c.in); }), c.want);
  }
}

TEST(JsonWriterTest, NonFiniteNumbersFail) {
  struct Case {
    double in;
    const char* want;
  };
  const Case kCases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    JsonWriter w;
    w.raw("[");
    w.number(1);
    w.number(c.in);
    // The first unsupported value is the one reported.
    w.number(std::numeric_limits<double>::infinity());
    w.raw("]");
    Result<std::string> out = std::move(w).finish();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.want);
  }
}

TEST(JsonWriterTest, Integers) {
  EXPECT_EQ(written([](JsonWriter& w) {
              w.integer(0);
              w.raw(",");
              w.integer(-1);
              w.raw(",");
              w.integer(std::numeric_limits<int64_t>::min());
              w.raw(",");
              w.unsignedInteger(std::numeric_limits<uint64_t>::max());
            }),
            "0,-1,-9223372036854775808,18446744073709551615");
}

TEST(JsonWriterTest, Timestamps) {
  struct Case {
    int64_t ns;  // since 1970-01-01 UTC
    const char* want;
  };
  const Case kCases[] = {
      {0, "\"1970-01-01T00:00:00Z\""},
      {1, "\"1970-01-01T00:00:00.000000001Z\""},
      {1797311365'123450000, "\"2026-12-15T05:09:25.12345Z\""},
      {1797311365'000000000, "\"2026-12-15T05:09:25Z\""},
      {1709251199'100000000, "\"2024-02-29T23:59:59.1Z\""},
      // Before 1970 the day and the time of day are counted down correctly.
      {-1, "\"1969-12-31T23:59:59.999999999Z\""},
      {-14182940'000000000 + 500'000'000, "\"1969-07-20T20:17:40.5Z\""},
      {-2208988800'000000000, "\"1900-01-01T00:00:00Z\""},
      // The ends of the nanosecond range.
      {std::numeric_limits<int64_t>::min(), "\"1677-09-21T00:12:43.145224192Z\""},
      {std::numeric_limits<int64_t>::max(), "\"2262-04-11T23:47:16.854775807Z\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(
        written([&](JsonWriter& w) { w.timestamp(WallTime(std::chrono::nanoseconds(c.ns))); }),
        c.want);
  }
}

struct StringCase {
  std::string in;
  std::string want;  // without the quotes
};

const StringCase kStringCases[] = {
    {"", ""},
    {"plain text 123", "plain text 123"},
    {"\"\\", "\\\"\\\\"},
    {"/'\x7f", "/'\x7f"},
    {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
    {std::string("\x00\x01\x0b\x1f", 4), "\\u0000\\u0001\\u000b\\u001f"},
    {"<a & b>", "\\u003ca \\u0026 b\\u003e"},
    {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
    // Valid multi-byte characters pass unchanged, the edges of each range included.
    {"\xc2\x80 \xc3\xa9 \xe2\x82\xac \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbd \xf0\x9f\x98\x80 "
     "\xf4\x8f\xbf\xbf",
     "\xc2\x80 \xc3\xa9 \xe2\x82\xac \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbd \xf0\x9f\x98\x80 "
     "\xf4\x8f\xbf\xbf"},
    // Every byte of an invalid sequence becomes one replacement.
    {"\x80", "\\ufffd"},  // stray continuation
    {"\xbf\xbf", "\\ufffd\\ufffd"},
    {"\xc0\xaf", "\\ufffd\\ufffd"},  // overlong '/'
    {"\xc1\xbf", "\\ufffd\\ufffd"},
    {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},             // overlong, three bytes
    {"\xf0\x80\x80\xaf", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // overlong, four bytes
    {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate U+D800
    {"\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd"},             // surrogate U+DFFF
    {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
    {"\xf5\xf8\xfe\xff", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"\xe2\x82", "\\ufffd\\ufffd"},    // cut short at the end
    {"\xe2\x82x", "\\ufffd\\ufffdx"},  // cut short by ASCII
    {"\xf0\x9f\x98<", "\\ufffd\\ufffd\\ufffd\\u003c"},
    {"\xc3\xc3\xa9", "\\ufffd\xc3\xa9"},  // resumes at the next byte
    {"\xe2\x80\xa8\xe2\x80", "\\u2028\\ufffd\\ufffd"},
};

TEST(JsonWriterTest, Strings) {
  for (const StringCase& c : kStringCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(written([&](JsonWriter& w) { w.string(c.in); }), "\"" + c.want + "\"");
  }
}

// Long texts go through the block scanner and are escaped piecewise: every
// case again, at every alignment, across piece boundaries, in one string.
TEST(JsonWriterTest, LongStringsAtEveryAlignment) {
  std::string in, want;
  for (int pad = 1; pad <= 40; ++pad) {
    for (const StringCase& c : kStringCases) {
      // At least one plain byte apart, so that no case completes another's sequence.
      in += std::string(static_cast<size_t>(pad), 'x') + c.in;
      want += std::string(static_cast<size_t>(pad), 'x') + c.want;
    }
  }
  in += std::string(5000, 'y');
  want += std::string(5000, 'y');
  ASSERT_GT(in.size(), 3u * 4096);
  EXPECT_EQ(written([&](JsonWriter& w) { w.string(in); }), "\"" + want + "\"");
}

TEST(JsonWriterTest, GrowsBeyondTheExpectedSize) {
  const std::string markup(100000, '<');
  JsonWriter w(8);
  w.raw("[");
  w.string(markup);
  w.raw(",");
  w.string(markup);
  w.raw("]");
  Result<std::string> out = std::move(w).finish();
  ASSERT_TRUE(out.has_value());
  std::string one = "\"";
  for (int i = 0; i < 100000; ++i) one += "\\u003c";
  one += "\"";
  EXPECT_EQ(*out, "[" + one + "," + one + "]");
}

}  // namespace
}  // namespace kvmd
