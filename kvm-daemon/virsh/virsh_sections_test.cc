#include "kvm-daemon/virsh/virsh_sections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvmd {
namespace {

constexpr char kMarker[] = "Kq3_x.Z0aB9cD8eF7gH6iJ";

// What a session's reader handed over, as text: the output, "again" or
// "error: " and the message; and why it gave up.
struct Read {
  std::vector<std::string> answers;
  std::string broken;
};

// Two calls on one input line, as an interactive virsh prints them: `frame`
// (its prompt and the line echoed back) before the line's first marker.
Read readSession(const std::string& frame, const std::string& errorsBefore = "") {
  SectionLayout layout{.framing = VirshFraming(kMarker, VirshFraming::Form::kInputLine),
                       .count = 2,
                       .lineStarts = {0},
                       .frameAllowance = 4096,
                       .session = true};
  Read r;
  SectionReader reader(layout, [&](size_t, SectionAnswer a) {
    switch (a.kind) {
      case SectionAnswer::Kind::kAnswered: r.answers.push_back(a.out); break;
      case SectionAnswer::Kind::kAskAgain: r.answers.push_back("again"); break;
      case SectionAnswer::Kind::kFailed: r.answers.push_back("error: " + a.error->message()); break;
    }
  });
  const std::string m = kMarker;
  (void)reader.takeError(errorsBefore + "error: " + m + "s\n");
  (void)reader.take(frame + "\n" + m + "0\nrunning\n\n\n" + m + "1\n");
  (void)reader.takeError("error: " + m + "0\nerror: failed to get domain 'x'\n");
  (void)reader.take("\n\n" + m + "2\n");
  (void)reader.takeError("error: " + m + "1\n");
  r.broken = reader.broken();
  return r;
}

// However virsh draws the line it read (its whole echo, the tail of a long
// one after "\r<" with no terminal type, escapes of a terminal that has
// some), the answers are the same: the frame is passed over, never read.
TEST(SectionReaderTest, TheFrameAroundALineIsPassedOverWhateverItsShape) {
  const std::string m = kMarker;
  const std::vector<std::string> frames = {
      "virsh # echo Kq3_x.Z0aB''9cD8eF7gH6iJ0; domstate u; echo --err Kq3_x.Z0aB''9cD8eF7gH6iJ0",
      "virsh > \r<9cD8eF7gH6iJ0; domstate u; echo --err Kq3_x.Z0aB''9cD8eF7gH6iJ0",
      "\x1b[?2004hvirsh # echo ...\x1b[?2004l\r",
      "Welcome to virsh, the virtualization interactive terminal.\n\nvirsh # ",
      "",
  };
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame);
    const Read r = readSession(frame);
    EXPECT_EQ(r.answers, (std::vector<std::string>{"running\n\n", "again"}));
    EXPECT_EQ(r.broken, "");
  }
}

// What comes outside every section ends the reading: a frame past its
// allowance, anything on standard error before the exchange's opening line,
// and a lost connection wherever it shows.
TEST(SectionReaderTest, OutputOutsideASectionOrALostConnectionBreaksTheSession) {
  EXPECT_EQ(readSession(std::string(5000, 'x')).broken, "printed outside a section");
  EXPECT_EQ(readSession("virsh # ", "error: something\n").broken,
            "printed on standard error while not asked");
  EXPECT_EQ(readSession("virsh # ", "error: Disconnected from qemu:///system due to end of file\n")
                .broken,
            "lost its connection");
  const Read r = readSession("virsh # ");
  EXPECT_EQ(r.broken, "");
}

// virsh refusing the marker commands is told before any marker came, when it
// ran nothing; the same line once a section is open is that call's error, and
// the call is asked again on its own as any other.
TEST(SectionReaderTest, TheMarkersAreRefusedOnlyBeforeAnyMarker) {
  const std::string m = kMarker;
  const std::string refused = "error: command 'echo' doesn't support option --err\n";
  const SectionLayout layout{.framing = VirshFraming(kMarker, VirshFraming::Form::kArgument),
                             .count = 1};
  {
    SectionReader reader(layout, [](size_t, SectionAnswer) { ADD_FAILURE() << "no answer"; });
    EXPECT_EQ(reader.takeError(refused), StreamStep::stop);
    EXPECT_TRUE(reader.markersRefused());
    EXPECT_EQ(reader.broken(), "refused the marker commands");
  }
  std::vector<SectionAnswer::Kind> kinds;
  SectionReader reader(layout, [&](size_t, SectionAnswer a) { kinds.push_back(a.kind); });
  (void)reader.take(m + "0\nrunning\n\n" + m + "1\n");
  (void)reader.takeError(refused + "error: " + m + "0\n");
  EXPECT_FALSE(reader.markersRefused());
  EXPECT_EQ(reader.broken(), "");
  EXPECT_EQ(kinds, std::vector<SectionAnswer::Kind>{SectionAnswer::Kind::kAskAgain});
}

}  // namespace
}  // namespace kvmd
