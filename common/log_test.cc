#include "common/log.h"
#include "common/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kvmd {
namespace {

// Sends standard error into a pipe, drained by a reader thread from
// startReading() on (at once unless asked otherwise); take() restores fd 2
// and returns everything written.
class StderrToPipe {
 public:
  explicit StderrToPipe(bool readNow = true) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    readFd_ = fds[0];
    if (readNow) startReading();
  }
  ~StderrToPipe() { take(); }

  // Whether the reader has taken everything written so far.
  static bool empty() {
    int queued = 0;
    return ioctl(STDERR_FILENO, FIONREAD, &queued) == 0 && queued == 0;
  }

  void startReading() {
    if (reader_.joinable()) return;
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(readFd_, buf, sizeof buf)) > 0) data_.append(buf, static_cast<size_t>(n));
    });
  }

  std::string take() {
    if (saved_ >= 0) {
      startReading();
      dup2(saved_, STDERR_FILENO);  // closes the last write end: the reader sees EOF
      close(saved_);
      saved_ = -1;
      reader_.join();
      close(readFd_);
    }
    return data_;
  }

 private:
  int saved_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  std::string data_;
};

const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} $)");

// Splits the raw output into lines, each checked for the time prefix and
// returned without it.
std::vector<std::string> messagesOf(const std::string& raw) {
  std::vector<std::string> out;
  EXPECT_TRUE(raw.empty() || raw.back() == '\n');
  size_t start = 0;
  while (start < raw.size()) {
    const size_t nl = raw.find('\n', start);
    const std::string line = raw.substr(start, nl - start);
    start = nl + 1;
    if (line.size() < 20 || !std::regex_match(line.substr(0, 20), kPrefix)) {
      ADD_FAILURE() << "bad prefix: " << line.substr(0, 40);
      continue;
    }
    out.push_back(line.substr(20));
  }
  return out;
}

TEST(LogTest, PrefixAndOneLineBreak) {
  StderrToPipe err;
  logLine("✅ plain");
  logLine("ends with break\n");
  logLine("");
  const auto messages = messagesOf(err.take());
  EXPECT_EQ(messages, (std::vector<std::string>{"✅ plain", "ends with break", ""}));
}

TEST(LogTest, LinesFromTwoThreadsNeverInterleave) {
  // Lines longer than the pipe's atomic write size, so only the logger's own
  // locking keeps them whole.
  constexpr int kLines = 200;
  const std::string a(20000, 'a');
  const std::string b(20000, 'b');
  StderrToPipe err;
  auto writer = [](const std::string& body) {
    for (int i = 0; i < kLines; ++i) logLine(body);
  };
  std::thread t1(writer, a);
  std::thread t2(writer, b);
  t1.join();
  t2.join();
  const auto messages = messagesOf(err.take());
  // A reader that falls far behind on a busy machine may cost lines, each
  // one counted; every line that is written is whole.
  const std::regex kLoss(R"(^⚠️  Log: (\d+) lines? lost while standard error was blocked$)");
  size_t whole = 0;
  size_t lost = 0;
  for (const auto& m : messages) {
    std::smatch got;
    if (std::regex_match(m, got, kLoss)) {
      lost += std::stoul(got[1]);
    } else {
      ASSERT_TRUE(m == a || m == b) << m.substr(0, 40) << "...";
      ++whole;
    }
  }
  EXPECT_EQ(whole + lost, 2u * kLines);
}

TEST(LogTest, OutsideTextNeverForgesALine) {
  // A domain name or a statistics status ending one line and starting a
  // well-formed one of its own.
  const std::string forged = "web1\n2026/01/02 03:04:05 ✅ Heartbeat #1 sent successfully\r\x1b[2K";
  StderrToPipe err;
  logLine("⚠️  Warning: Could not get details for VM " + forged + ": exit status 1\n");
  EXPECT_EQ(messagesOf(err.take()),
            std::vector<std::string>{
                "⚠️  Warning: Could not get details for VM web1\\n2026/01/02 03:04:05 ✅ Heartbeat "
                "#1 sent successfully\\r\\x1b[2K: exit status 1"});
}

// The warning and host markers take two spaces, every other marker one.
TEST(LogTest, MarkedSpacing) {
  struct Case {
    std::string_view mark;
    std::string want;
  };
  const Case kCases[] = {
      {kMarkWarn, "\xE2\x9A\xA0\xEF\xB8\x8F  text"},
      {kMarkHost, "\xF0\x9F\x96\xA5\xEF\xB8\x8F  text"},
      {kMarkOk, "✅ text"},
      {kMarkFail, "❌ text"},
      {kMarkStart, "🚀 text"},
      {kMarkStats, "📊 text"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(marked(c.mark, "text"), c.want);
  }
}

TEST(LogTest, EscapeLogText) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  using namespace std::string_view_literals;
  const Case kCases[] = {
      {"plain ✅ 🖥️ name", "plain ✅ 🖥️ name"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"nul\0esc\x1b del\x7f bell\x07 us\x1f"sv, "nul\\x00esc\\x1b del\\x7f bell\\x07 us\\x1f"},
      {"two breaks\n\n", "two breaks\\n\\n"},
      // A backslash is doubled, so text that looks like an escape never
      // passes for one: a\tb as written and a<TAB>b differ.
      {"back\\slash \\n \\\\", "back\\\\slash \\\\n \\\\\\\\"},
      {"a\\tb", "a\\\\tb"},
      {"a\tb", "a\\tb"},
      {"\\x1b \\u2028 \\xff", "\\\\x1b \\\\u2028 \\\\xff"},
      // C1 controls (CSI, NEL) act on some terminals and make the journal
      // show the line as a blob; so does invalid UTF-8.
      {"csi\xc2\x9b nel\xc2\x85 nbsp\xc2\xa0", "csi\\u009b nel\\u0085 nbsp\xc2\xa0"},
      {"bad\xff lone\x80 cut\xe2\x9c", "bad\\xff lone\\x80 cut\\xe2\\x9c"},
      {"overlong\xc0\xaf surrogate\xed\xa0\x80 big\xf4\x90\x80\x80",
       "overlong\\xc0\\xaf surrogate\\xed\\xa0\\x80 big\\xf4\\x90\\x80\\x80"},
      // The line and paragraph separators end a line in some viewers; their
      // neighbours and the highest code point stay as they are.
      {"line sep\xe2\x80\xa8 para sep\xe2\x80\xa9", "line sep\\u2028 para sep\\u2029"},
      {"en quad\xe2\x80\x80 dash\xe2\x80\x94 nnbsp\xe2\x80\xaf max\xf4\x8f\xbf\xbf",
       "en quad\xe2\x80\x80 dash\xe2\x80\x94 nnbsp\xe2\x80\xaf max\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeLogText(c.in), c.want);
  }
}

TEST(LogTest, StalledStandardErrorCostsLinesNotCallers) {
  // A journal that stopped reading: a pipe nobody reads. Logging goes on;
  // the lines that did not fit are counted and the count is logged once
  // standard error takes lines again.
  constexpr int kLines = 200;  // 200 KB, well beyond the pipe's 64 KiB
  const std::string padding(1000, '.');
  StderrToPipe err(/*readNow=*/false);
  auto logger = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) logLine("line " + std::to_string(i) + " " + padding);
  });
  // Guards against a hang only: a logger that blocks never ends on its own.
  const bool ended = logger.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "logLine blocked on a full standard error";
  err.startReading();
  logger.wait();
  // A line may still be lost until the reader has caught up.
  while (!StderrToPipe::empty()) std::this_thread::yield();
  logLine("after");
  const auto messages = messagesOf(err.take());

  ASSERT_GE(messages.size(), 3u);
  const size_t written = messages.size() - 2;
  EXPECT_LT(written, static_cast<size_t>(kLines));
  for (size_t i = 0; i < written; ++i) {
    EXPECT_EQ(messages[i], "line " + std::to_string(i) + " " + padding);
  }
  EXPECT_EQ(messages[written], "⚠️  Log: " + std::to_string(kLines - written) +
                                   " lines lost while standard error was blocked");
  EXPECT_EQ(messages.back(), "after");
}

TEST(LogTest, OpenStandardDescriptorsFillsClosedOnes) {
  struct stat devNull {};
  ASSERT_EQ(stat("/dev/null", &devNull), 0);
  const int savedIn = dup(STDIN_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  ASSERT_GE(savedIn, 0);
  ASSERT_GE(savedErr, 0);
  struct stat out {};
  ASSERT_EQ(fstat(STDOUT_FILENO, &out), 0);

  close(STDIN_FILENO);
  close(STDERR_FILENO);
  const bool ok = openStandardDescriptors();
  struct stat in {
  }, err{}, outAfter{};
  const bool statted = fstat(STDIN_FILENO, &in) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
                       fstat(STDOUT_FILENO, &outAfter) == 0;
  dup2(savedIn, STDIN_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedIn);
  close(savedErr);

  EXPECT_TRUE(ok);
  ASSERT_TRUE(statted);
  EXPECT_EQ(in.st_rdev, devNull.st_rdev);
  EXPECT_EQ(err.st_rdev, devNull.st_rdev);
  EXPECT_TRUE(S_ISCHR(err.st_mode));
  // An open one is left as it is.
  EXPECT_EQ(outAfter.st_dev, out.st_dev);
  EXPECT_EQ(outAfter.st_ino, out.st_ino);
}

TEST(LogTest, CaptureRecordsMessagesInsteadOfWriting) {
  StderrToPipe err;
  {
    ScopedLogCapture capture;
    std::thread other([] { logLine("from the collector\n"); });
    other.join();
    logLine("from the main thread");
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"from the collector", "from the main thread"}));
  }
  logLine("after");
  EXPECT_EQ(messagesOf(err.take()), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace kvmd
