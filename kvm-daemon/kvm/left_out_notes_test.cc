#include "kvm-daemon/kvm/left_out_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"

namespace kvmd {
namespace {

LeftOutFigures domain(std::string name, std::map<Figure, Error> figures) {
  return LeftOutFigures{"uuid-" + name, std::move(name), std::move(figures)};
}

// Cycle after cycle, a kind of figure is told when it starts being left out
// and when it comes back, never while it stays out; each domain and kind on
// its own; a domain that left the host is forgotten, so that it is told
// afresh should it come back.
TEST(LeftOutNotesTest, ToldWhenAFigureStartsBeingLeftOutAndWhenItComesBack) {
  const Error exit1(ErrorKind::kExitStatus, "exit status 1");
  const Error lock(ErrorKind::kExitStatus, "exit status 1; cannot acquire state change lock");
  struct Cycle {
    std::vector<LeftOutFigures> domains;
    std::vector<std::string> want;
  };
  const Cycle kCycles[] = {
      {{domain("web1", {{Figure::kDiskCounters, exit1}}), domain("db2", {})},
       {"⚠️  VM web1: disk counters left out: exit status 1"}},
      {{domain("web1", {{Figure::kDiskCounters, lock}}), domain("db2", {})}, {}},
      {{domain("web1", {{Figure::kDiskCounters, exit1}, {Figure::kDefinition, exit1}}),
        domain("db2", {{Figure::kNetworkCounters, exit1}})},
       {"⚠️  VM web1: definition left out: exit status 1",
        "⚠️  VM db2: network counters left out: exit status 1"}},
      {{domain("web1", {{Figure::kDefinition, exit1}}), domain("db2", {})},
       {"✅ VM web1: disk counters back", "✅ VM db2: network counters back"}},
      {{domain("db2", {})}, {}},
      {{domain("web1", {{Figure::kDefinition, exit1}})},
       {"⚠️  VM web1: definition left out: exit status 1"}},
  };
  LeftOutNotes notes;
  for (size_t i = 0; i < std::size(kCycles); ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    ScopedLogCapture capture;
    notes.update(kCycles[i].domains);
    EXPECT_EQ(capture.lines(), kCycles[i].want);
  }
}

}  // namespace
}  // namespace kvmd
