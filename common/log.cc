#include "common/log.h"
#include "common/log_capture.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "common/mutex.h"
#include "common/numbers.h"
#include "common/retry_interrupted.h"
#include "common/text.h"
#include "common/thread_annotations.h"
#include "common/utf8.h"

namespace kvmd {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a line may wait for standard error to take it while the log is
// flowing: enough for a reader that is merely slow to catch up, short enough
// that a stalled one costs the other thread little. Once a line has waited in
// vain, later lines do not wait until standard error takes one again.
constexpr std::chrono::milliseconds kWriteGrace{250};

struct LogState {
  Mutex mu;
  bool capturing GUARDED_BY(mu) = false;
  std::vector<std::string> lines GUARDED_BY(mu);
  // Accepted but not yet written: the rest of a line standard error took only
  // part of (and the loss notice ahead of it). Never more than that, since
  // new lines are dropped while it is not empty.
  std::string pending GUARDED_BY(mu);
  uint64_t lost GUARDED_BY(mu) = 0;
  bool stalled GUARDED_BY(mu) = false;
};

LogState& state() {
  // Never destroyed, so a thread that logs while the process exits finds it.
  static LogState* s = new LogState;
  return *s;
}

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string timePrefix() {
  const time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  char buf[20];
  char* out = buf;
  const auto year = static_cast<unsigned>(t.tm_year + 1900);
  out = writeTwoDigits(out, year / 100 % 100);
  out = writeTwoDigits(out, year % 100);
  *out++ = '/';
  out = writeTwoDigits(out, static_cast<unsigned>(t.tm_mon + 1));
  *out++ = '/';
  out = writeTwoDigits(out, static_cast<unsigned>(t.tm_mday));
  *out++ = ' ';
  out = writeTwoDigits(out, static_cast<unsigned>(t.tm_hour));
  *out++ = ':';
  out = writeTwoDigits(out, static_cast<unsigned>(t.tm_min));
  *out++ = ':';
  out = writeTwoDigits(out, static_cast<unsigned>(t.tm_sec));
  *out++ = ' ';
  return std::string(buf, out);
}

// Writes as much of `pending` as standard error takes before `deadline`, in
// pieces no larger than the pipe's atomic size, each after poll said there
// is room: a pipe or socket with room for one piece takes it without
// blocking. Returns whether all of it is gone (written, or dropped because
// standard error is broken and there is nowhere to report that).
bool drain(std::string& pending, SteadyClock::time_point deadline) {
  size_t done = 0;
  bool all = true;
  while (done < pending.size()) {
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    const int ready = retryInterrupted([&] {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      return poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    });
    if (ready == 0) {
      all = false;
      break;
    }
    if (ready < 0 || (p.revents & POLLNVAL) != 0) {
      done = pending.size();
      break;
    }
    const size_t piece = std::min(pending.size() - done, size_t{PIPE_BUF});
    const ssize_t n =
        retryInterrupted([&] { return write(STDERR_FILENO, pending.data() + done, piece); });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // someone made it non-blocking
        all = false;
        break;
      }
      done = pending.size();
      break;
    }
    done += static_cast<size_t>(n);
  }
  pending.erase(0, done);
  return all;
}

std::string lossNotice(uint64_t lost) {
  return marked(kMarkWarn, "Log: ") + std::to_string(lost) + (lost == 1 ? " line" : " lines") +
         " lost while standard error was blocked";
}

}  // namespace

std::string marked(std::string_view mark, std::string_view text) {
  // The warning and host markers (the two ending in U+FE0F) take two spaces.
  const std::string_view gap = mark == kMarkWarn || mark == kMarkHost ? "  " : " ";
  std::string out;
  out.reserve(mark.size() + gap.size() + text.size());
  out.append(mark).append(gap).append(text);
  return out;
}

std::string escapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    size_t len = 1;
    if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendHexByte(out, "\\x", c);
      }
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      len = utf8SequenceLength(text);
      const char32_t cp = len == 0 ? 0 : utf8CodePoint(text.substr(0, len));
      if (len == 0) {
        appendHexByte(out, "\\x", c);
        len = 1;
      } else if (cp <= 0x9F) {
        appendHexByte(out, "\\u00", static_cast<unsigned char>(cp));
      } else if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out += text.substr(0, len);
      }
    }
    text.remove_prefix(len);
  }
  return out;
}

void logLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string text = escapeLogText(message);
  std::string line = timePrefix() + text + '\n';

  // Written under the lock, so lines from the two threads never interleave
  // even when a write is split; the lock is never held for a blocking write.
  LogState& s = state();
  MutexLock lock(s.mu);
  if (s.capturing) {
    s.lines.push_back(std::move(text));
    return;
  }
  const SteadyClock::time_point deadline =
      SteadyClock::now() + (s.stalled ? SteadyClock::duration{} : kWriteGrace);
  if (!drain(s.pending, deadline)) {
    ++s.lost;
    s.stalled = true;
    return;
  }
  if (s.lost > 0) {
    s.pending = timePrefix() + lossNotice(s.lost) + '\n';
    s.lost = 0;
  }
  s.pending += line;
  s.stalled = !drain(s.pending, deadline);
}

bool openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number, which is fd itself: the ones below are open.
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) return false;
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  return true;
}

ScopedLogCapture::ScopedLogCapture() {
  LogState& s = state();
  MutexLock lock(s.mu);
  s.capturing = true;
  s.lines.clear();
}

ScopedLogCapture::~ScopedLogCapture() {
  LogState& s = state();
  MutexLock lock(s.mu);
  s.capturing = false;
  s.lines.clear();
}

std::vector<std::string> ScopedLogCapture::lines() const {
  LogState& s = state();
  MutexLock lock(s.mu);
  return s.lines;
}

}  // namespace kvmd
