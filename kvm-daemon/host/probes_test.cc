/*
 * Checks the host probes from the inside out. The parsers get literal text, the probe functions
 * then get canned answers from a scripted runner, and last the real commands run against fake
 * programs on a replaced PATH and against the host itself. Tables of ParseCase drive the parser
 * tests, and expectOutcome judges one case at a time. The command tests build a tool directory
 * first, then point PATH at it, and then run the probe, since a snippet finds its programs through
 * PATH when it runs.
 */
#include "kvm-daemon/host/probes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "common/numbers.h"
#include "common/text.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/runner.h"

namespace kvmd {
namespace {

using test::RecordingRunner;
using test::ScopedPath;
using test::ScriptedRunner;
using test::shell;
using test::ToolDir;

// The expected message comes from the common parser itself, so the tables check that a probe hands
// that error on unchanged without repeating its wording. Call these helpers with text the parser
// refuses, as a successful result has no error to read.
std::string parseFloatError(std::string_view s) { return parseFloat(s).error().message(); }
std::string parseUnsignedError(std::string_view s) { return parseUnsigned(s).error().message(); }
std::string parseSignedError(std::string_view s) { return parseSigned(s).error().message(); }

// A parser's input and its outcome: the value, or the exact error message.
template <class T>
struct ParseCase {
  std::string in;
  // Empty means that the parse must fail, and wantErr is compared in that case alone.
  std::optional<T> want;
  std::string wantErr;
};

// A failed ASSERT returns from this function and not from the test that called it, so a table's
// remaining cases still run. The caller sets the SCOPED_TRACE that tells which case failed.
template <class T>
void expectOutcome(const Result<T>& r, const ParseCase<T>& c) {
  if (!c.want) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.wantErr);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  // The branch is chosen at compile time, because r->rx would not compile for a plain number.
  // Doubles are compared with a small rounding tolerance, and the network figures field by field,
  // so a failure shows which of the two is wrong.
  if constexpr (std::is_same_v<T, double>) {
    EXPECT_DOUBLE_EQ(*r, *c.want);
  } else if constexpr (std::is_same_v<T, NetworkStats>) {
    EXPECT_EQ(r->rx, c.want->rx);
    EXPECT_EQ(r->tx, c.want->tx);
  } else {
    EXPECT_EQ(*r, *c.want);
  }
}

// The network snippet on a fake `ip` and a fake `cat` of /proc/net/dev: the
// default route's interface, else the first wired-looking one listed, else
// none; the received and sent bytes of its line.
TEST(ProbeSnippetsTest, NetworkSnippetPicksTheInterface) {
  // After the colon the first figure is the bytes received and the ninth the bytes sent, so ens3
  // gives 1000 and 2000. The loopback line comes first with figures of its own: a snippet that
  // took the first interface listed would report 5000 and 5100.
  const std::string kNetDev =
      "Inter-|   Receive                            |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
      "    lo: 5000 50 0 0 0 0 0 0 5100 51 0 0 0 0 0 0\n"
      "  ens3: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
      " wlan0: 3000 30 0 0 0 0 0 0 4000 40 0 0 0 0 0 0\n";
  struct Case {
    const char* what;
    std::string route, netDev;
    NetworkStats want;
  };
  // In the first case wlan0 must win although ens3 is listed before it. In the second the route
  // names wlan0 but is not a default one, so ens3 is taken. The third cuts the table just before
  // ens3, which leaves the headers and lo, and the answer is two zeros, not an error.
  const Case kCases[] = {
      {"the default route's",
       "default via 10.0.0.1 dev wlan0 proto dhcp\n10.0.0.0/24 dev wlan0\n",
       kNetDev,
       {3000, 4000}},
      {"no default route: the first wired one", "10.0.0.0/24 dev wlan0\n", kNetDev, {1000, 2000}},
      {"no default route, nothing wired", "", kNetDev.substr(0, kNetDev.find("  ens3")), {0, 0}},
  };
  // Each fake prints its file for the one question the snippet asks.
  auto printing = [](const std::string& question, const std::filesystem::path& file) {
    // Any other arguments end the fake with status 9, so a changed question shows up as a failure.
    // The file is printed with read and printf because cat is itself one of the fakes. The empty
    // IFS and -r keep leading spaces and backslashes as they are. A last line without a line break
    // would be lost, so the files end in one or are empty.
    return "[ \"$*\" = '" + question +
           "' ] || exit 9\n"
           "while IFS= read -r l; do printf '%s\\n' \"$l\"; done <'" +
           file.string() + "'\n";
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ToolDir dir;
    dir.linkProbeToolsExcept({"ip", "cat"});
    dir.writeScript("ip", printing("route", dir.write("route.txt", c.route)));
    dir.writeScript("cat", printing("/proc/net/dev", dir.write("net_dev.txt", c.netDev)));
    // Declared after dir, so it is destroyed before the directory it points to.
    ScopedPath path(dir.path());
    ProcessRunner runner;
    // The input and the error text stay empty: the probe gets its text from the fakes, and each
    // case expects a value.
    expectOutcome(getNetworkStats(runner), ParseCase<NetworkStats>{"", c.want, ""});
  }
}

// The CPU sampling snippet hands bc the busy share of the ticks between two
// readings of /proc/stat a tenth of a second apart; here bc prints what it
// was given.
TEST(ProbeSnippetsTest, CPUSamplingSnippetAsksBcForTheBusyShare) {
  ToolDir dir;
  dir.linkProbeToolsExcept({"bc"});
  dir.writeScript("bc", "while IFS= read -r l; do printf '%s\\n' \"$l\"; done\n");
  ScopedPath path(dir.path());
  ProcessRunner runner;

  auto out = runner.run(shell(kCPUSamplingSnippet));
  ASSERT_TRUE(out) << out.error().message();
  std::smatch m;
  // The whole output must match, for example "scale=2; ((10 - 9) * 100) / 10" and a line break: 10
  // ticks passed, 9 of them idle, so 10 percent busy. The match refers into *out, which must
  // therefore outlive m.
  const std::regex kAsked(R"(scale=2; \(\((\d+) - (\d+)\) \* 100\) / (\d+)\n)");
  ASSERT_TRUE(std::regex_match(*out, m, kAsked)) << *out;
  EXPECT_EQ(m[1], m[3]);  // the ticks that passed, busy or idle
  // This total is also the divisor, so a zero here would have bc divide by zero.
  EXPECT_GT(std::stoull(m[1]), 0u);
  // More idle ticks than ticks in all would make the share negative. The figures are compared as
  // numbers because as text "9" comes after "10".
  EXPECT_LE(std::stoull(m[2]), std::stoull(m[1]));  // of which idle
}

TEST(ProbeParsersTest, CPUCoresTrimsThenParsesSigned) {
  // The errors are those for the trimmed text: "4 cores" with its line break fails with the
  // message for "4 cores" without it.
  const ParseCase<int64_t> kCases[] = {
      {"4\n", 4, ""},
      {" 16 \n", 16, ""},
      {"", std::nullopt, parseSignedError("")},
      {"4 cores\n", std::nullopt, parseSignedError("4 cores")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    expectOutcome(parseCPUCores(c.in), c);
  }
}

TEST(ProbeParsersTest, UnsignedFigures) {
  struct Case {
    std::string_view name;
    std::function<Result<uint64_t>(std::string_view)> parse;
    ParseCase<uint64_t> c;
  };
  // 16315404 KiB is 15933 MiB with 12 KiB dropped, and 1023 KiB gives 0, which is a value and not
  // a failure. Units are not understood here: " kB" and "T" are refused along with the figure
  // before them.
  const Case kCases[] = {
      // KiB to MiB by integer division: 3 MiB and a half gives 3.
      {"memory", parseTotalMemory, {"3584\n", 3, ""}},
      {"memory", parseTotalMemory, {"1023\n", 0, ""}},
      {"memory", parseTotalMemory, {"16315404\n", 15933, ""}},
      {"memory", parseTotalMemory, {"\n", std::nullopt, parseUnsignedError("")}},
      {"memory",
       parseTotalMemory,
       {"16315404 kB", std::nullopt, parseUnsignedError("16315404 kB")}},
      {"memory", parseTotalMemory, {"-1", std::nullopt, parseUnsignedError("-1")}},
      {"disk", parseTotalDisk, {"252\n", 252, ""}},
      {"disk", parseTotalDisk, {"1.5T\n", std::nullopt, parseUnsignedError("1.5T")}},
      // Uptime goes through a double and drops the fraction.
      {"uptime", parseUptime, {"345.67\n", 345, ""}},
      {"uptime", parseUptime, {"0.99", 0, ""}},
      {"uptime", parseUptime, {"up", std::nullopt, parseFloatError("up")}},
      // The unsigned conversion's catch-all: the figure stays encodable.
      {"uptime", parseUptime, {"inf\n", uint64_t{1} << 63, ""}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::string(k.name) + " " + k.c.in);
    expectOutcome(k.parse(k.c.in), k.c);
  }
}

TEST(ProbeParsersTest, CPUModelTrimsAndNamesAnUnknownModel) {
  // Spaces inside the name are kept. Text that is empty after trimming is replaced by a fixed
  // name, so the parser gives a printable model for it instead of an error.
  EXPECT_EQ(parseCPUModel("Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\n"),
            "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
  EXPECT_EQ(parseCPUModel(""), "Unknown CPU");
  EXPECT_EQ(parseCPUModel(" \n"), "Unknown CPU");
}

// CPU usage, memory usage and load average read their output alike.
TEST(ProbeParsersTest, FloatFiguresTrimParseAndRefuseNonFinite) {
  // Failures come from two places. "1e999" is refused by parseFloat with its own message, while
  // the spelled-out infinities and NaNs get the finite check's message, which quotes the trimmed
  // text in its original case.
  const ParseCase<double> kCases[] = {
      {"12.34\n", 12.34, ""},
      {"0\n", 0, ""},
      {".50\n", 0.5, ""},  // bc drops the leading zero
      {"1e2", 100, ""},
      {"", std::nullopt, parseFloatError("")},
      {"12,5", std::nullopt, parseFloatError("12,5")},
      {"1e999", std::nullopt, parseFloatError("1e999")},
      {"nan\n", std::nullopt, "value is not a finite number: \"nan\""},
      {"NaN", std::nullopt, "value is not a finite number: \"NaN\""},
      {"inf", std::nullopt, "value is not a finite number: \"inf\""},
      {"-Infinity\n", std::nullopt, "value is not a finite number: \"-Infinity\""},
  };
  // All 11 cases run through all three parsers, so one that came to differ from the others fails
  // under its own name.
  const std::pair<std::string_view, Result<double> (*)(std::string_view)> kParsers[] = {
      {"cpu", parseCPUUsage}, {"memory", parseMemoryUsage}, {"load", parseLoadAverage}};
  for (const auto& [name, parse] : kParsers) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(name) + " " + c.in);
      expectOutcome(parse(c.in), c);
    }
  }
}

TEST(ProbeParsersTest, DiskUsageReadsTheFifthFieldOfTheSecondLine) {
  constexpr std::string_view kHeader = "Filesystem      Size  Used Avail Use% Mounted on";
  const std::string h(kHeader);
  // A header alone has no second line and is "unexpected df output", whereas a header with a line
  // break has an empty second line and fails on its format. One percent sign is taken off the
  // fifth field, so "42%%" leaves "42%", which is no number. Lines after the second are ignored:
  // the 99% of /dev/sdb1 does not count.
  const ParseCase<double> kCases[] = {
      {"", std::nullopt, "unexpected df output"},
      {h, std::nullopt, "unexpected df output"},
      {h + "\n", std::nullopt, "unexpected df output format"},
      // A long device name printed on a line of its own.
      {h + "\n/dev/mapper/vg0-a--very--long--volume--name\n  50G 21G 29G 42% /\n", std::nullopt,
       "unexpected df output format"},
      {h + "\n/dev/sda1        50G   21G   29G  42% /\n", 42, ""},
      {h + "\n/dev/sda1        50G   21G   29G  42% /\n/dev/sdb1 1G 1G 0 99% /x\n", 42, ""},
      {h + "\n/dev/sda1 50G 21G 29G 7.5 /", 7.5, ""},  // no percent sign: used whole
      {h + "\n/dev/sda1 50G 21G 29G 42%% /\n", std::nullopt, parseFloatError("42%")},
      {h + "\n/dev/sda1 - - - - /\n", std::nullopt, parseFloatError("-")},
      {h + "\n/dev/sda1 50G 21G 29G NaN% /\n", std::nullopt,
       "value is not a finite number: \"NaN\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    expectOutcome(parseDiskUsage(c.in), c);
  }
}

TEST(ProbeParsersTest, NetworkStatsTakesTheFirstTwoFields) {
  // Too few fields is an error of its own; with two present, the message is the number parser's
  // for the field it refused. The largest 64-bit value, 18446744073709551615, is accepted and the
  // next one up is refused, not wrapped to 0.
  const ParseCase<NetworkStats> kCases[] = {
      {"0 0\n", NetworkStats{0, 0}, ""},
      {"123456 7890\n", NetworkStats{123456, 7890}, ""},
      // Several lines contain the interface name: the first one counts.
      {"100 200\n300 400\n", NetworkStats{100, 200}, ""},
      {"18446744073709551615 1", NetworkStats{UINT64_MAX, 1}, ""},
      {"", std::nullopt, "could not parse network stats"},
      {"123\n", std::nullopt, "could not parse network stats"},
      {"123 x\n", std::nullopt, parseUnsignedError("x")},
      {"x 123\n", std::nullopt, parseUnsignedError("x")},
      {"18446744073709551616 1", std::nullopt, parseUnsignedError("18446744073709551616")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    expectOutcome(parseNetworkStats(c.in), c);
  }
}

TEST(ProbeRunsTest, RunTheirCommandsAndPassFailuresOnUnchanged) {
  ScriptedRunner runner;
  runner.answer(Command{"nproc", {}, std::nullopt}, "8\n");
  runner.answer(
      Command{"df", {"-h", "/"}, std::nullopt},
      std::string("Filesystem Size Used Avail Use% Mounted on\n/dev/vda 252G 16G 80G 17% /\n"));
  // The snippet has already picked the interface, so its output is just the two figures, received
  // before sent.
  runner.answer(shell(kNetworkSnippet), "1000 2000\n");

  Result<int64_t> cores = getCPUCores(runner);
  ASSERT_TRUE(cores);
  EXPECT_EQ(*cores, 8);
  Result<double> disk = getDiskUsage(runner);
  ASSERT_TRUE(disk);
  EXPECT_EQ(*disk, 17);
  Result<NetworkStats> net = getNetworkStats(runner);
  ASSERT_TRUE(net);
  EXPECT_EQ(net->rx, 1000u);
  EXPECT_EQ(net->tx, 2000u);

  // A failed run is the probe's error, not an empty output: no "Unknown CPU".
  runner.answer(shell(kCPUModelSnippet), std::unexpected(Error("exit status 2")));
  Result<std::string> model = getCPUModel(runner);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().message(), "exit status 2");
}

// Whether the fallback runs depends on the sampling run's result, not on whether its output can be
// parsed. Each block has a runner of its own, so the call counts start from zero.
TEST(ProbeRunsTest, CPUUsageFallsBackOnlyWhenSamplingFails) {
  {
    SCOPED_TRACE("sampling fails, fallback answers");
    ScriptedRunner runner;
    // 127 is the shell's status for a command it did not find, as on a host without bc.
    runner.answer(shell(kCPUSamplingSnippet), std::unexpected(Error("exit status 127")));
    runner.answer(shell(kCPUFallbackSnippet), "3.25\n");
    Result<double> r = getCPUUsage(runner);
    ASSERT_TRUE(r) << r.error().message();
    // 3.25 has an exact binary form, so plain equality is enough.
    EXPECT_EQ(*r, 3.25);
    ASSERT_EQ(runner.calls.size(), 2u);
  }
  {
    SCOPED_TRACE("both fail: the fallback's error");
    ScriptedRunner runner;
    runner.answer(shell(kCPUSamplingSnippet), std::unexpected(Error("exit status 127")));
    runner.answer(shell(kCPUFallbackSnippet), std::unexpected(Error("exit status 2")));
    Result<double> r = getCPUUsage(runner);
    ASSERT_FALSE(r);
    // The sampling run's "exit status 127" is dropped; the caller sees the error of the last
    // attempt.
    EXPECT_EQ(r.error().message(), "exit status 2");
  }
  {
    SCOPED_TRACE("sampling prints nothing: parser error, no fallback");
    ScriptedRunner runner;
    runner.answer(shell(kCPUSamplingSnippet), "");
    // Scripted although it must not be used: a wrong fallback would then show up as a successful
    // 3.25.
    runner.answer(shell(kCPUFallbackSnippet), "3.25\n");
    Result<double> r = getCPUUsage(runner);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), parseFloatError(""));
    EXPECT_EQ(runner.calls.size(), 1u);
  }
  {
    SCOPED_TRACE("no growth between the readings");
    ScriptedRunner runner;
    // Zero is a valid reading, so it must not be taken for a failed sampling and set off the
    // fallback.
    runner.answer(shell(kCPUSamplingSnippet), "0\n");
    Result<double> r = getCPUUsage(runner);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(runner.calls.size(), 1u);
  }
}

TEST(ProbeRunsTest, EveryRunIsBounded) {
  ScriptedRunner runner;
  // Makes getCPUUsage go on to its second command, so that the fallback's limits are checked too.
  // The probes' results are discarded below because just the recorded commands matter here.
  runner.answer(shell(kCPUSamplingSnippet), std::unexpected(Error("exit status 127")));
  (void)getCPUCores(runner);
  (void)getCPUModel(runner);
  (void)getTotalMemory(runner);
  (void)getTotalDisk(runner);
  (void)getCPUUsage(runner);  // sampling and fallback
  (void)getMemoryUsage(runner);
  (void)getDiskUsage(runner);
  (void)getNetworkStats(runner);
  (void)getLoadAverage(runner);
  (void)getUptime(runner);
  // Ten probes make eleven runs, as CPU usage takes two. A new probe has to be called above and
  // counted here, or its limits go unchecked.
  ASSERT_EQ(runner.calls.size(), 11u);
  for (const Command& c : runner.commands()) {
    SCOPED_TRACE(test::commandLine(c));
    // An unset limit is unequal to any value, so a run without one fails here.
    EXPECT_EQ(c.timeLimit, std::chrono::nanoseconds(kProbeTimeLimit));
    EXPECT_EQ(c.outputLimit, kDefaultOutputLimit);
  }
}

// The probes' real commands against fake programs on a throw-away PATH.

// The real runner with every bounded run's limit cut to 100 ms: that every
// probe asks for kProbeTimeLimit is checked above, and waiting it out here
// would only cost time.
class ShortLimitRunner final : public CommandRunner {
 public:
  Result<std::string> run(const Command& cmd) override {
    Command shorter = cmd;
    // A command that came without a limit keeps none, so this class cannot hide a probe that
    // forgot to set one.
    if (shorter.timeLimit) shorter.timeLimit = std::chrono::milliseconds(100);
    return real_.run(shorter);
  }
  Result<std::string> lookPath(std::string_view name) override { return real_.lookPath(name); }

 private:
  ProcessRunner real_;
};

// A df stuck on a hung mount costs one limit, and a program that exits while
// something it started holds its output is done when it exits.
TEST(ProbeProgramsTest, StuckProgramsDoNotHoldTheProbe) {
  ToolDir dir;
  dir.linkProbeToolsExcept({"df", "nproc"});
  // With exec the sleep takes the shell's place, so killing the started process ends the sleep
  // itself and leaves no child behind.
  dir.writeScript("df", "exec sleep 1000\n");
  // The background sleep inherits the script's output and keeps it open after the script has
  // exited. A runner that waited for the end of the output would sit here for 1000 seconds.
  dir.writeScript("nproc", "sleep 1000 &\necho 6\n");
  ScopedPath path(dir.path());
  ProcessRunner runner;

  Result<int64_t> cores = getCPUCores(runner);
  ASSERT_TRUE(cores) << cores.error().message();
  EXPECT_EQ(*cores, 6);
  ShortLimitRunner shortLimit;
  Result<double> usage = getDiskUsage(shortLimit);
  ASSERT_FALSE(usage);
  // The 100ms in the message shows that the shortened limit ended the run, not some other failure
  // of df.
  EXPECT_EQ(usage.error().message(), "killed after exceeding the time limit of 100ms");
}

TEST(ProbeProgramsTest, DiskProbesReadAFakeDf) {
  ToolDir dir;
  dir.linkReal("sh");
  dir.linkReal("tail");
  dir.linkReal("awk");
  dir.linkReal("sed");
  // The two probes call df with different options, and the fake answers each in its own format.
  // Status 3 or 4 marks a call that neither probe should make. In printf's format "%%" prints one
  // percent sign.
  dir.writeScript("df",
                  "case \"$1\" in\n"
                  "  -BG) printf 'Filesystem 1G-blocks Used Available Use%% Mounted on\\n"
                  "/dev/sda1 100G 42G 58G 42%% /\\n' ;;\n"
                  "  -h) [ \"$2\" = / ] || exit 3\n"
                  "      printf 'Filesystem Size Used Avail Use%% Mounted on\\n"
                  "/dev/sda1 100G 42G 58G 42%% /\\n' ;;\n"
                  "  *) exit 4 ;;\n"
                  "esac\n");
  ScopedPath path(dir.path());
  ProcessRunner runner;

  Result<uint64_t> total = getTotalDisk(runner);
  ASSERT_TRUE(total) << total.error().message();
  // The fake prints "100G", so the pipeline has to strip the unit before parseTotalDisk, which
  // refuses a suffix, reads the figure.
  EXPECT_EQ(*total, 100u);
  Result<double> usage = getDiskUsage(runner);
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ(*usage, 42);
}

TEST(ProbeProgramsTest, DiskUsageOfADfThatWrapsALongDeviceName) {
  // No other tool is linked, since getDiskUsage runs df directly and parses the table in C++.
  ToolDir dir;
  dir.writeScript("df",
                  "printf 'Filesystem Size Used Avail Use%% Mounted on\\n"
                  "/dev/mapper/vg0-a--very--long--volume--name\\n"
                  "                 100G 42G 58G 42%% /\\n'\n");
  ScopedPath path(dir.path());
  ProcessRunner runner;

  // The second line holds just the device name and the figures stand on the third. The probe must
  // fail here and not report a figure from the wrong column.
  Result<double> usage = getDiskUsage(runner);
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().message(), "unexpected df output format");
}

TEST(ProbeProgramsTest, CPUUsageWithoutBcReportsTheFallbackFigure) {
  ToolDir dir;
  dir.linkProbeToolsExcept({"bc"});
  ScopedPath path(dir.path());
  // The real fallback figure changes from run to run, so no fixed value can be expected. The
  // recorder keeps the output the probe saw, and parsing that same text again gives the value to
  // compare with.
  RecordingRunner runner;

  Result<double> usage = getCPUUsage(runner);
  ASSERT_TRUE(usage) << usage.error().message();
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(test::commandLine(runner.calls[0].cmd), test::commandLine(shell(kCPUSamplingSnippet)));
  // Confirms that the missing bc fails the sampling run as a whole; had it printed nothing and
  // succeeded, there would be no fallback.
  EXPECT_FALSE(runner.calls[0].result);
  EXPECT_EQ(test::commandLine(runner.calls[1].cmd), test::commandLine(shell(kCPUFallbackSnippet)));
  ASSERT_TRUE(runner.calls[1].result);
  Result<double> fallback = parseCPUUsage(*runner.calls[1].result);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*usage, *fallback);
  EXPECT_GE(*usage, 0);
  EXPECT_LE(*usage, 100);
}

// The snippets on this very machine: they run and give plausible figures.
TEST(ProbeProgramsTest, RealSnippetsOnThisHost) {
  ProcessRunner runner;

  Result<int64_t> cores = getCPUCores(runner);
  ASSERT_TRUE(cores) << cores.error().message();
  EXPECT_GE(*cores, 1);
  Result<std::string> model = getCPUModel(runner);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_FALSE(model->empty());
  Result<uint64_t> memory = getTotalMemory(runner);
  ASSERT_TRUE(memory) << memory.error().message();
  EXPECT_GT(*memory, 0u);
  Result<uint64_t> disk = getTotalDisk(runner);
  ASSERT_TRUE(disk) << disk.error().message();
  const std::pair<std::string_view, Result<double> (*)(CommandRunner&)> kPercentProbes[] = {
      {"cpu usage", getCPUUsage}, {"memory usage", getMemoryUsage}, {"disk usage", getDiskUsage}};
  for (const auto& [name, probe] : kPercentProbes) {
    SCOPED_TRACE(name);
    Result<double> pct = probe(runner);
    ASSERT_TRUE(pct) << pct.error().message();
    EXPECT_GE(*pct, 0);
    EXPECT_LE(*pct, 100);
  }
  // No bounds are checked: a host with neither a default route nor a wired interface rightly gives
  // two zeros.
  Result<NetworkStats> net = getNetworkStats(runner);
  ASSERT_TRUE(net) << net.error().message();
  Result<double> load = getLoadAverage(runner);
  ASSERT_TRUE(load) << load.error().message();
  // A load average is not a percentage and may exceed 100, so it has no upper bound here.
  EXPECT_GE(*load, 0);
  Result<uint64_t> uptime = getUptime(runner);
  ASSERT_TRUE(uptime) << uptime.error().message();
  // The fraction is dropped, so this needs a host that has been up for at least one second.
  EXPECT_GT(*uptime, 0u);
}

}  // namespace
}  // namespace kvmd
