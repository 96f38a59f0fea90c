#include "kvm-daemon/common/log.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace kvmd {
namespace {

struct LogState {
  std::mutex mu;
  bool capturing = false;           // guarded by mu
  std::vector<std::string> lines;   // guarded by mu
};

LogState& state() {
  // Never destroyed, so a thread that logs while the process exits finds it.
  static LogState* s = new LogState;
  return *s;
}

void putTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string timePrefix() {
  const time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  std::string out;
  const int year = t.tm_year + 1900;
  putTwo(out, year / 100);
  putTwo(out, year % 100);
  out += '/';
  putTwo(out, t.tm_mon + 1);
  out += '/';
  putTwo(out, t.tm_mday);
  out += ' ';
  putTwo(out, t.tm_hour);
  out += ':';
  putTwo(out, t.tm_min);
  out += ':';
  putTwo(out, t.tm_sec);
  out += ' ';
  return out;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken standard error
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view message) {
  const bool hasBreak = !message.empty() && message.back() == '\n';
  LogState& s = state();
  std::string line = timePrefix();
  line += message;
  if (!hasBreak) line += '\n';

  // One buffer, written under the lock, so lines from the two threads never
  // interleave even when a write is split.
  std::lock_guard lock(s.mu);
  if (s.capturing) {
    if (hasBreak) message.remove_suffix(1);
    s.lines.emplace_back(message);
    return;
  }
  writeAll(STDERR_FILENO, line);
}

ScopedLogCapture::ScopedLogCapture() {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  s.capturing = true;
  s.lines.clear();
}

ScopedLogCapture::~ScopedLogCapture() {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  s.capturing = false;
  s.lines.clear();
}

std::vector<std::string> ScopedLogCapture::lines() const {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  return s.lines;
}

}  // namespace kvmd
