#include "kvm-daemon/runner/error_head_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kvm-daemon/runner/process_runner.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;

// What a run through the wrapper gives, as text: the output, or "error: " and
// the message.
std::string runText(const std::string& script, size_t outputLimit = kDefaultOutputLimit) {
  ProcessRunner processes;
  ErrorHeadRunner runner(processes);
  Command cmd = shellCommand(script);
  cmd.timeLimit = 60s;
  cmd.outputLimit = outputLimit;
  auto out = runner.run(cmd);
  return out ? *out : "error: " + out.error().message();
}

// A failed run's error ends with the first lines of its standard error, five
// at most and 1 KiB at most; anything else is what run() gives.
TEST(ErrorHeadRunnerTest, AFailedRunShowsTheFirstLinesOfItsStandardError) {
  struct Case {
    const char* what;
    std::string script;
    std::string want;
    size_t outputLimit = kDefaultOutputLimit;
  };
  const Case kCases[] = {
      {"two lines", "echo out; printf 'error: a\\nerror: b\\n' >&2; exit 3",
       "error: exit status 3; standard error: error: a\nerror: b"},
      {"seven lines, five shown", "seq 7 >&2; exit 1",
       "error: exit status 1; standard error: 1\n2\n3\n4\n5"},
      {"one long line, 1 KiB shown", "head -c 5000 /dev/zero | tr '\\0' x >&2; exit 1",
       "error: exit status 1; standard error: " + std::string(1024, 'x')},
      {"nothing on standard error", "exit 2", "error: exit status 2"},
      {"success keeps its output whole", "printf 'a\\nb'; echo noise >&2", "a\nb"},
      {"much on standard error does not hold the run up",
       "head -c 1000000 /dev/zero >&2; echo done", "done\n"},
      {"the output limit", "head -c 100 /dev/zero", "error: output exceeded the limit of 10 bytes",
       10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runText(c.script, c.outputLimit), c.want);
  }
}

}  // namespace
}  // namespace kvmd
