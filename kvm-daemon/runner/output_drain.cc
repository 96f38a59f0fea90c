/*
 * Waits on a child's output pipe and its pidfd together, handing each piece to the intake, and
 * afterwards collects what a finished program left in the pipe. The waiting loop only records in
 * Drained why it ended and leaves killing and reaping to others. The collecting step carries on
 * with the same intake and Drained, and reads nothing once the intake has stopped.
 */
#include "kvm-daemon/runner/output_drain.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "kvm-daemon/runner/system_text.h"

namespace kvmd {

Result<Drained> drainOutput(int outFd, int pidfd, Deadline& deadline, Intake& intake) {
  std::array<char, OutputBuffer::kPiece> buf;
  Drained d;
  while (!d.exited && !d.stopped) {
    int timeout = -1;
    if (deadline.bounded) {
      timeout = pollTimeoutMs(deadline.at);
      if (timeout == 0) {
        d.timedOut = true;
        break;
      }
    }
    // poll skips a negative descriptor, so once the output is closed only the program's end or the
    // deadline is waited for.
    std::array<pollfd, 2> fds{pollfd{d.outOpen ? outFd : -1, POLLIN, 0}, pollfd{pidfd, POLLIN, 0}};
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error("poll: " + errnoText(errno)));
    }
    // Output ready in this same round is still read once, up to one piece, before the loop ends.
    if (fds[1].revents != 0) d.exited = true;
    const short ev = fds[0].revents;
    if (!d.outOpen || ev == 0) continue;
    // Hung up with nothing left: the end, without a read to learn it.
    if ((ev & POLLHUP) != 0 && (ev & POLLIN) == 0) {
      d.outOpen = false;
      continue;
    }
    const size_t most = std::min(buf.size(), intake.room());
    ssize_t got = ::read(outFd, buf.data(), most);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      d.outOpen = false;
      continue;
    }
    // No writer was left before the read, so a short read took the last
    // bytes the pipe will ever hold.
    if ((ev & POLLHUP) != 0 && static_cast<size_t>(got) < most) d.outOpen = false;
    if (stopsReading(intake.take(std::string_view(buf.data(), static_cast<size_t>(got))), deadline)) {
      d.stopped = true;
    }
  }
  return d;
}

void takeLastWord(Child& child, bool bounded, int outFd, Intake& intake, Drained& d) {
  if (bounded) child.kill();
  int pending = 0;
  if (::ioctl(outFd, FIONREAD, &pending) != 0) return;
  std::array<char, OutputBuffer::kPiece> buf;
  // The count is fixed before reading, so later writes are not chased: 70000 pending bytes take a
  // read of 65536 and one of 4464, if the intake has room.
  size_t left = pending > 0 ? static_cast<size_t>(pending) : 0;
  while (left > 0 && !d.stopped) {
    ssize_t got = ::read(outFd, buf.data(), std::min({buf.size(), left, intake.room()}));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    left -= static_cast<size_t>(got);
    d.stopped = intake.take(std::string_view(buf.data(), static_cast<size_t>(got))) ==
                StreamStep::stop;
  }
}

}  // namespace kvmd
