/*
 * Compares the indented form of one document, with nesting and empty containers, against its exact
 * expected text.
 */
#include "json/json_pretty.h"

#include <gtest/gtest.h>

namespace kvmd {
namespace {

TEST(IndentJSONTest, IndentsStructureAndKeepsTokens) {
  // The value of "s" holds structural characters, an escaped quote and an escaped backslash right
  // before its closing quote, so misreading an escape would misplace the string's end.
  const std::string compact =
      R"({"a":1e-7,"s":"x,y:{\"[\\","e":{},"l":[],"d":null,"k":[{"n":"\u003c"},2]})";
  EXPECT_EQ(indentJSON(compact),
            "{\n"
            "  \"a\": 1e-7,\n"
            "  \"s\": \"x,y:{\\\"[\\\\\",\n"
            "  \"e\": {},\n"
            "  \"l\": [],\n"
            "  \"d\": null,\n"
            "  \"k\": [\n"
            "    {\n"
            "      \"n\": \"\\u003c\"\n"
            "    },\n"
            "    2\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace kvmd
