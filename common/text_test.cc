/*
 * Runs trim, splitLines and splitFields over tables that stress their edges: empty text, nothing
 * but white space, and separators in runs or at either end. Pieces are views, compared by content.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvmd {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(TextTest, TrimRemovesAsciiWhiteSpaceOnBothEnds) {
  struct Case {
    std::string_view in, want;
  } const kCases[] = {
      {"", ""},           {" \t\n\v\f\r", ""},
      {"  abc  ", "abc"}, {"\tIntel Xeon\n", "Intel Xeon"},
      {"a b", "a b"},     {"\xC2\xA0x", "\xC2\xA0x"},  // non-ASCII space is not white space here
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(trim(c.in), c.want);
  }
}

// The empty text must give one empty piece, where splitFields gives none.
TEST(TextTest, SplitLinesKeepsEmptyPieces) {
  struct Case {
    std::string_view in;
    Pieces want;
  } const kCases[] = {
      {"", {""}},         {"a", {"a"}},
      {"a\n", {"a", ""}}, {"a\n\nb", {"a", "", "b"}},
      {"\n", {"", ""}},   {"a\r\nb", {"a\r", "b"}},  // only "\n" splits
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(splitLines(c.in), c.want);
  }
}

// In the eth0 row the leading spaces and the final newline yield no piece: the scan starts at the
// first other character and stops when none follows.
TEST(TextTest, SplitFieldsDropsEmptyPieces) {
  struct Case {
    std::string_view in;
    Pieces want;
  } const kCases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"one", {"one"}},
      {"  eth0:  123 \t 456\n", {"eth0:", "123", "456"}},
      {"a\vb\fc\rd", {"a", "b", "c", "d"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(splitFields(c.in), c.want);
  }
}

}  // namespace
}  // namespace kvmd
