#include "kvm-daemon/common/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kvmd {
namespace {

// Sends standard error into a pipe drained by a reader thread for the
// object's lifetime; take() restores fd 2 and returns everything written.
class StderrToPipe {
 public:
  StderrToPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    readFd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(readFd_, buf, sizeof buf)) > 0) data_.append(buf, static_cast<size_t>(n));
    });
  }
  ~StderrToPipe() { take(); }

  std::string take() {
    if (saved_ >= 0) {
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
  ASSERT_EQ(messages.size(), 2u * kLines);
  for (const auto& m : messages) {
    ASSERT_TRUE(m == a || m == b) << m.substr(0, 40) << "...";
  }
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
