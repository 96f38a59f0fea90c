#include "kvm-daemon/virsh/virsh_framing.h"

#include <gtest/gtest.h>

#include <string>

#include "kvm-daemon/virsh/virsh_sections.h"

namespace kvmd {
namespace {

using Form = VirshFraming::Form;

// Twelve characters of six random bits each, fresh for every batch and
// exchange, all of them words virsh's echo prints as they are.
TEST(VirshFramingTest, MarkersAreFreshAndBare) {
  const std::string a = freshMarker();
  const std::string b = freshMarker();
  EXPECT_EQ(a.size(), kMarkerLength);
  EXPECT_NE(a, b);
  EXPECT_EQ(batchCommand({"echo", a}), "echo " + a);
  auto framing = VirshFraming::fresh(Form::kArgument);
  ASSERT_TRUE(framing.has_value());
  EXPECT_EQ(framing->marker().size(), kMarkerLength);
}

// What each form writes, and the lines virsh prints for it: a session's
// marker goes in as two quoted halves that virsh joins, so the echo of its
// input line never holds the marker whole. The sizes are what is written.
TEST(VirshFramingTest, WritesEachFormAndCountsItsBytes) {
  const std::string m = "AbCdEfGhIj.5";
  const std::string command = "dominfo 6a1f3e0c-8d2b-4c57-9e3a-0b1c2d3e4f01";
  struct Case {
    Form form;
    std::string call, opening, exchange;
  };
  const Case cases[] = {
      {Form::kArgument, "echo " + m + "10;" + command + ";echo --err " + m + "10;",
       "echo " + m + "11", "echo --err " + m + "s;"},
      {Form::kInputLine, "echo AbCdEf''GhIj.510;" + command + ";echo --err AbCdEf''GhIj.510;",
       "echo AbCdEf''GhIj.511", "echo --err AbCdEf''GhIj.5s;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const VirshFraming framing(m, c.form);
    std::string call, opening, exchange;
    framing.appendCall(call, 10, command);
    framing.appendOpening(opening, 11);
    framing.appendExchangeOpening(exchange);
    EXPECT_EQ(call, c.call);
    EXPECT_EQ(opening, c.opening);
    EXPECT_EQ(exchange, c.exchange);
    EXPECT_EQ(VirshFraming::callBytes(c.form, 10, command.size()), call.size());
    EXPECT_EQ(VirshFraming::openingBytes(c.form, 11), opening.size());
    EXPECT_EQ(framing.outputLine(10), m + "10");
    EXPECT_EQ(framing.errorLine(10), "error: " + m + "10");
    EXPECT_EQ(framing.exchangeErrorLine(), "error: " + m + "s");
  }
}

}  // namespace
}  // namespace kvmd
