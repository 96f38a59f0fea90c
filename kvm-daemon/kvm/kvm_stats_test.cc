#include "kvm-daemon/kvm/kvm_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "common/log.h"
#include "common/log_capture.h"
#include "tests/support/files.h"
#include "tests/support/runner.h"

namespace kvmd {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The shortest text that reads back as the same double.
std::string num(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

// One line per document: absent figures are left out, so null and 0 differ.
std::string render(const KVMStatsDocument& out) {
  std::string s = "ts=" + out.timestamp + " iv=" + std::to_string(out.intervalSeconds);
  for (const auto& r : out.results) {
    s += " {vm=" + r.vm + " st=" + r.status;
    const std::pair<const char*, const std::optional<double>*> figures[] = {
        {"cpu", &r.cpuPercent}, {"ram", &r.ramPercent}, {"disk", &r.diskPercent},
        {"rx", &r.rxBps},       {"tx", &r.txBps},
    };
    for (const auto& [name, f] : figures) {
      if (f->has_value()) s += std::string(" ") + name + "=" + num(**f);
    }
    s += "}";
  }
  return s;
}

TEST(ParseKVMStatsDocumentTest, AcceptedDocuments) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  static constexpr Case kCases[] = {
      {"null", "ts= iv=0"},
      {" \n null\t\r\n", "ts= iv=0"},
      {"{}", "ts= iv=0"},
      {R"({"timestamp":"2024-05-01T10:00:00Z","interval_seconds":2,"results":[)"
       R"({"vm":"web1","cpu_percent":12.5,"ram_percent":40,"disk_percent":3.25,)"
       R"("rx_bps":1024,"tx_bps":2048,"status":"OK"}]})"
       "\n",
       "ts=2024-05-01T10:00:00Z iv=2 {vm=web1 st=OK cpu=12.5 ram=40 disk=3.25 rx=1024 tx=2048}"},
      // A later key wins; a later "results" replaces the earlier list; two
      // entries for one domain both stay, in order.
      {R"({"results":[{"vm":"a"}],"interval_seconds":1,"interval_seconds":3,)"
       R"("results":[{"vm":"b","vm":"c","cpu_percent":1},{"vm":"c","cpu_percent":2}]})",
       "ts= iv=3 {vm=c st= cpu=1} {vm=c st= cpu=2}"},
      // Keys match ignoring ASCII letter case; values keep theirs.
      {R"({"RESULTS":[{"VM":"Web1","Cpu_Percent":1,"STATUS":"ok","Tx_Bps":7}],"Interval_Seconds":4})",
       "ts= iv=4 {vm=Web1 st=ok cpu=1 tx=7}"},
      // Unknown keys are skipped with whatever they hold, at any depth, even
      // when they hold listed names or values of the wrong kind.
      {R"({"host":{"results":[1,{"vm":7}],"x":[[{}],[]]},"results":[{"vm":"a",)"
       R"("extra":{"cpu_percent":"x","vm":[]},"tags":["t",{"k":null}],"cpu_percent":5,"vm2":1}],)"
       R"("vm":false,"version":"2"})",
       "ts= iv=0 {vm=a st= cpu=5}"},
      // null leaves a field empty, a figure absent, and an entry empty.
      {R"({"timestamp":null,"interval_seconds":null,"results":[null,)"
       R"({"vm":"a","cpu_percent":null,"status":null,"disk_percent":0}]})",
       "ts= iv=0 {vm= st=} {vm=a st= disk=0}"},
      {R"({"timestamp":"t","results":null})", "ts=t iv=0"},
      // A later null wins as well.
      {R"({"timestamp":"t","timestamp":null,"results":[{"cpu_percent":1,"cpu_percent":null}]})",
       "ts= iv=0 {vm= st=}"},
      // Figures take any number form; one below the smallest double is 0.
      {R"({"results":[{"cpu_percent":1,"rx_bps":1250000000000.0,"tx_bps":1e-400,"ram_percent":2E+1}]})",
       "ts= iv=0 {vm= st= cpu=1 ram=20 rx=1.25e+12 tx=0}"},
      {R"({"interval_seconds":-9223372036854775808})", "ts= iv=-9223372036854775808"},
      {R"({"interval_seconds":9223372036854775807})", "ts= iv=9223372036854775807"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto out = parseKVMStatsDocument(c.in);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(render(*out), c.want);
  }
}

// A figure that cannot be (a negative percentage or rate, a percentage above
// 100, a rate above 10 Tbit/s) leaves its entry as if the tool had not given
// it, never clamped, and is listed; the rest of the document stands.
TEST(ParseKVMStatsDocumentTest, ImpossibleFiguresAreLeftOut) {
  struct Case {
    std::string_view in;
    std::string_view want;
    std::string_view leftOut;
  };
  static constexpr Case kCases[] = {
      {R"({"results":[{"vm":"web1","status":"OK","cpu_percent":-5,"ram_percent":-50,)"
       R"("disk_percent":-0.5,"rx_bps":-1000,"tx_bps":-1e30}]})",
       "ts= iv=0 {vm=web1 st=OK}",
       "web1 cpu_percent=-5, web1 ram_percent=-50, web1 disk_percent=-0.5, web1 rx_bps=-1000, "
       "web1 tx_bps=-1e+30"},
      {R"({"results":[{"vm":"a","cpu_percent":100.00000000000001,"ram_percent":150,)"
       R"("disk_percent":1e300,"rx_bps":1e300,"tx_bps":-1e-300}]})",
       "ts= iv=0 {vm=a st=}",
       "a cpu_percent=100.00000000000001, a ram_percent=150, a disk_percent=1e+300, "
       "a rx_bps=1e+300, a tx_bps=-1e-300"},
      // The bounds themselves are figures that can be; a negative zero is a zero.
      {R"({"results":[{"vm":"a","cpu_percent":0,"ram_percent":100,"disk_percent":-0,)"
       R"("rx_bps":0,"tx_bps":-1e-400},{"vm":"b","rx_bps":1.25e12,"tx_bps":0}]})",
       "ts= iv=0 {vm=a st= cpu=0 ram=100 disk=0 rx=0 tx=-0} {vm=b st= rx=1.25e+12 tx=0}", ""},
      // A rate above 10 Tbit/s is no traffic, whatever the byte count it
      // would make.
      {R"({"results":[{"vm":"a","rx_bps":1e20,"tx_bps":1250000000000.001}]})",
       "ts= iv=0 {vm=a st=}", "a rx_bps=1e+20, a tx_bps=1250000000000.001"},
      // Only the value that counts is judged.
      {R"({"results":[{"vm":"a","cpu_percent":-5,"cpu_percent":5,"rx_bps":5,"rx_bps":-5}]})",
       "ts= iv=0 {vm=a st= cpu=5}", "a rx_bps=-5"},
      // Entries the daemon does not use, and entries without a name, alike;
      // the other entries keep their figures.
      {R"({"results":[{"vm":"off","status":"not running","ram_percent":101},)"
       R"({"cpu_percent":-1},{"vm":"b","cpu_percent":7,"status":"OK"}]})",
       "ts= iv=0 {vm=off st=not running} {vm= st=} {vm=b st=OK cpu=7}",
       "off ram_percent=101,  cpu_percent=-1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto out = parseKVMStatsDocument(c.in);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(render(*out), c.want);
    std::string leftOut;
    for (const auto& f : out->leftOut) {
      if (!leftOut.empty()) leftOut += ", ";
      leftOut += f.vm + " " + std::string(f.field) + "=" + num(f.value);
    }
    EXPECT_EQ(leftOut, c.leftOut);
  }
}

TEST(ParseKVMStatsDocumentTest, RejectedDocuments) {
  struct Case {
    std::string_view in;
    std::string_view err;  // the message starts with this
  };
  static constexpr Case kCases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {R"({"results":[{"vm":"a")", "unexpected end of JSON input"},
      {"{} x", "json: unexpected data after the top-level value at line 1, column 4"},
      {"null\nnull", "json: unexpected data after the top-level value"},
      {R"({"vm":tru})", "json: syntax error at line 1, column 10: invalid literal"},
      {R"({"results":[{},]})", "json: syntax error at line 1, column 16: unexpected token"},
      // The fault is named from the tokens read, not from the parser's wording.
      {R"({"vm":true false})", "json: syntax error at line 1, column 16: unexpected literal"},
      {"{\"vm\"\n  \"web1\"}", "json: syntax error at line 2, column 8: unexpected string"},
      {R"({"a":1 2})", "json: syntax error at line 1, column 8: unexpected number"},
      {R"({"a":01})", "json: syntax error at line 1, column 7: unexpected number"},
      {R"({"a":1.})", "json: syntax error at line 1, column 8: invalid number"},
      {"{\"vm\":\"a\tb\"}", "json: syntax error at line 1, column 9: invalid string; last read: "},
      {"{\"a\":1,\n x}", "json: syntax error at line 2, column 2: invalid character"},
      // Only the tail of what was read is quoted, escaped: no raw bytes reach the log.
      {"{\"vm\":\"0123456789abcdefghijklmnopqrstuvwxyz\xff\"}",
       "json: syntax error at line 1, column 44: invalid string: ill-formed UTF-8 byte; "
       "last read: ...\"56789abcdefghijklmnopqrstuvwxyz\\xff\""},
      {"\xEF\xBB\xBF{}", "json: invalid byte order mark"},
      {"[]", "json: cannot unmarshal array into the document of type object"},
      {R"("text")", "json: cannot unmarshal string into the document of type object"},
      {"17", "json: cannot unmarshal number into the document of type object"},
      {"true", "json: cannot unmarshal boolean into the document of type object"},
      // "interval_seconds" must be written as an integer within int64.
      {R"({"interval_seconds":2.5})",
       "json: cannot unmarshal number 2.5 into field interval_seconds of type int64"},
      {R"({"interval_seconds":2.0})",
       "json: cannot unmarshal number 2.0 into field interval_seconds of type int64"},
      {R"({"interval_seconds":2e0})",
       "json: cannot unmarshal number 2e0 into field interval_seconds of type int64"},
      {R"({"interval_seconds":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field interval_seconds of type "
       "int64"},
      {R"({"interval_seconds":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field interval_seconds of type "
       "int64"},
      {R"({"interval_seconds":"2"})",
       "json: cannot unmarshal string into field interval_seconds of type int64"},
      // Wrong kinds for listed keys, even for fields the daemon never uses and
      // even after good values.
      {R"({"results":[{"vm":"a","cpu_percent":1}],"timestamp":17})",
       "json: cannot unmarshal number into field timestamp of type string"},
      {R"({"results":{}})", "json: cannot unmarshal object into field results of type array"},
      {R"({"results":[{"vm":"a"},[]]})",
       "json: cannot unmarshal array into field results[1] of type object"},
      {R"({"results":["web1"]})",
       "json: cannot unmarshal string into field results[0] of type object"},
      {R"({"Results":[{"VM":1}]})",
       "json: cannot unmarshal number into field results[0].vm of type string"},
      {R"({"results":[{"status":true}]})",
       "json: cannot unmarshal boolean into field results[0].status of type string"},
      {R"({"results":[{"cpu_percent":"12"}]})",
       "json: cannot unmarshal string into field results[0].cpu_percent of type number"},
      {R"({"results":[{"rx_bps":[1]}]})",
       "json: cannot unmarshal array into field results[0].rx_bps of type number"},
      {R"({"results":[{"tx_bps":{}}]})",
       "json: cannot unmarshal object into field results[0].tx_bps of type number"},
      // Beyond the range of a double.
      {R"({"results":[{"cpu_percent":1e400}]})",
       "json: number 1e400 is beyond the range of a double"},
      {R"({"results":[{"ram_percent":-1e400}]})",
       "json: number -1e400 is beyond the range of a double"},
      // The parser refuses such a number wherever it stands, under an ignored key too.
      {R"({"extra":[1e400]})", "json: number 1e400 is beyond the range of a double"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto out = parseKVMStatsDocument(c.in);
    ASSERT_FALSE(out.has_value()) << render(*out);
    EXPECT_THAT(out.error().message(), StartsWith(std::string(c.err)));
  }
}

constexpr std::string_view kValidDocument =
    R"({"timestamp":"t","interval_seconds":5,"results":[{"vm":"web1","cpu_percent":7.5,"status":"OK"}]})";

class GetKVMStatsDataTest : public ::testing::Test {
 protected:
  std::string script(std::string_view body) {
    return tmp_.writeScript("kvm-stats", std::string(body) + "\n").string();
  }

  // "✅ kvm-stats completed in 3.5ms" and the like: a duration with its unit,
  // no trailing zeros in the fraction.
  static void expectCompletedLine(const std::string& line) {
    static const std::regex kShape(
        "✅ kvm-stats completed in ([0-9]+h)?([0-9]+m)?[0-9]+(\\.[0-9]*[1-9])?(ns|µs|ms|s)");
    EXPECT_TRUE(std::regex_match(line, kShape)) << line;
  }

  test::TempDir tmp_{"kvm_stats"};
  const std::filesystem::path dir_ = tmp_.path();
  test::RecordingRunner runner_;
};

TEST_F(GetKVMStatsDataTest, MissingToolWarnsOnceAndRunsNothing) {
  const std::string absent = (dir_ / "absent").string();
  const std::string dangling = (dir_ / "dangling").string();
  std::filesystem::create_symlink(dir_ / "nowhere", dangling);
  for (const auto& path : {absent, dangling}) {
    SCOPED_TRACE(path);
    ScopedLogCapture log;
    EXPECT_FALSE(runKVMStats(runner_, path).has_value());
    EXPECT_THAT(log.lines(),
                ElementsAre(std::string(kMarkWarn) + "  kvm-stats binary not found at " + path +
                            " - using libvirt fallback"));
  }
  EXPECT_TRUE(runner_.calls.empty());
}

// Whether the tool is installed is asked of the runner, so a stand-in runner
// decides it without any real file.
TEST(GetKVMStatsDataSeamTest, ExistenceIsAskedOfTheRunner) {
  class AbsentTool final : public CommandRunner {
   public:
    Result<std::string> run(const Command&) override {
      ++runs;
      return std::unexpected(Error("not expected"));
    }
    Result<std::string> lookPath(std::string_view) override {
      return std::unexpected(Error("none"));
    }
    bool exists(std::string_view path) override {
      asked.emplace_back(path);
      return false;
    }
    int runs = 0;
    std::vector<std::string> asked;
  } runner;
  ScopedLogCapture log;
  EXPECT_FALSE(runKVMStats(runner).has_value());
  EXPECT_THAT(runner.asked, ElementsAre("/usr/bin/kvm-stats"));
  EXPECT_EQ(runner.runs, 0);
  EXPECT_THAT(
      log.lines(),
      ElementsAre(std::string(kMarkWarn) +
                  "  kvm-stats binary not found at /usr/bin/kvm-stats - using libvirt fallback"));
}

TEST_F(GetKVMStatsDataTest, ToolThatCannotRunGivesNoDocument) {
  const std::string directory = (dir_ / "a-directory").string();
  std::filesystem::create_directory(directory);
  const std::string plainFile = (dir_ / "not-executable").string();
  std::ofstream(plainFile) << kValidDocument;
  const std::string exitsOne =
      script("printf '%s\\n' '" + std::string(kValidDocument) + "'\nexit 1");

  struct Case {
    std::string path;
    std::string failure;  // the failure line starts with this
  };
  const Case kCases[] = {
      {directory, "❌ Failed to run kvm-stats: "},
      {plainFile, "❌ Failed to run kvm-stats: "},
      // A document on standard output does not make a failed run good.
      {exitsOne, "❌ Failed to run kvm-stats: exit status 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    ScopedLogCapture log;
    EXPECT_FALSE(runKVMStats(runner_, c.path).has_value());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "📊 Running kvm-stats...");
    EXPECT_THAT(lines[1], StartsWith(c.failure));
  }
  EXPECT_EQ(runner_.calls.size(), 3u);
}

TEST_F(GetKVMStatsDataTest, UnreadableOutputGivesNoDocument) {
  const std::string path = script("exit 0");
  ScopedLogCapture log;
  EXPECT_FALSE(runKVMStats(runner_, path).has_value());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "📊 Running kvm-stats...");
  expectCompletedLine(lines[1]);
  EXPECT_EQ(lines[2], "❌ Failed to parse kvm-stats output: unexpected end of JSON input");
}

TEST_F(GetKVMStatsDataTest, ValidDocumentIsReturned) {
  // Noise on standard error and a final line feed change nothing.
  const std::string path =
      script("echo 'warming up' >&2\nprintf '%s\\n' '" + std::string(kValidDocument) + "'");
  ScopedLogCapture log;
  auto doc = runKVMStats(runner_, path);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(render(*doc), "ts=t iv=5 {vm=web1 st=OK cpu=7.5}");

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "📊 Running kvm-stats...");
  expectCompletedLine(lines[1]);

  // Run at its path as given, without arguments, bounded at a minute.
  ASSERT_EQ(runner_.calls.size(), 1u);
  EXPECT_EQ(runner_.calls[0].cmd.program, path);
  EXPECT_TRUE(runner_.calls[0].cmd.args.empty());
  EXPECT_EQ(runner_.calls[0].cmd.timeLimit, std::chrono::nanoseconds(std::chrono::seconds(60)));
}

// Figures that cannot be cost one warning line per run, naming them entry by
// entry; the document with the rest of its figures is still used.
TEST_F(GetKVMStatsDataTest, ImpossibleFiguresWarnOnceAndAreLeftOut) {
  std::string many = R"({"results":[)";
  for (int i = 1; i <= 12; ++i) {
    if (i > 1) many += ',';
    many += R"({"vm":"vm)" + std::to_string(i) + R"(","status":"OK","cpu_percent":-)" +
            std::to_string(i) + "}";
  }
  many += "]}";
  struct Case {
    std::string doc;
    std::string want;  // the entries as read
    std::string warning;
  };
  const Case kCases[] = {
      {R"({"results":[{"vm":"web1","status":"OK","cpu_percent":-5,"ram_percent":-50,"disk_percent":40},)"
       R"({"vm":"db2","status":"OK","cpu_percent":3,"rx_bps":-1000,"tx_bps":250},)"
       R"({"status":"OK","tx_bps":-1e30}]})",
       "ts= iv=0 {vm=web1 st=OK disk=40} {vm=db2 st=OK cpu=3 tx=250} {vm= st=OK}",
       "Ignoring kvm-stats figures out of range: web1 cpu_percent=-5 ram_percent=-50; "
       "db2 rx_bps=-1000; (no name) tx_bps=-1e+30"},
      // A tool gone wrong for every domain of a large host: ten named, the
      // rest counted.
      {many,
       "ts= iv=0 {vm=vm1 st=OK} {vm=vm2 st=OK} {vm=vm3 st=OK} {vm=vm4 st=OK} {vm=vm5 st=OK} "
       "{vm=vm6 st=OK} {vm=vm7 st=OK} {vm=vm8 st=OK} {vm=vm9 st=OK} {vm=vm10 st=OK} "
       "{vm=vm11 st=OK} {vm=vm12 st=OK}",
       "Ignoring kvm-stats figures out of range: vm1 cpu_percent=-1; vm2 cpu_percent=-2; "
       "vm3 cpu_percent=-3; vm4 cpu_percent=-4; vm5 cpu_percent=-5; vm6 cpu_percent=-6; "
       "vm7 cpu_percent=-7; vm8 cpu_percent=-8; vm9 cpu_percent=-9; vm10 cpu_percent=-10; "
       "and 2 more"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.doc);
    const std::string path = script("printf '%s\\n' '" + c.doc + "'");
    ScopedLogCapture log;
    auto doc = runKVMStats(runner_, path);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(render(*doc), c.want);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "📊 Running kvm-stats...");
    expectCompletedLine(lines[1]);
    EXPECT_EQ(lines[2], marked(kMarkWarn, c.warning));
  }
}

// A hung tool must not hold the collector: it is killed at its bound, with
// whatever it started, and the cycle goes on without a document.
TEST_F(GetKVMStatsDataTest, HungToolIsKilledAtItsBound) {
  const std::string path = script("sleep 30 &\nsleep 30\necho null");
  ScopedLogCapture log;
  EXPECT_FALSE(runKVMStats(runner_, path, std::chrono::milliseconds(200)).has_value());
  EXPECT_THAT(log.lines(),
              ElementsAre("📊 Running kvm-stats...",
                          "❌ Failed to run kvm-stats: killed after exceeding the time limit of "
                          "200ms"));
}

}  // namespace
}  // namespace kvmd
